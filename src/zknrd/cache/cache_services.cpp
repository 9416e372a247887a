// What the configuration code asks of the cache's backup power: whether
// backup power was left on over the last power loss, whether the module has
// backup power, and whether a restore or brown-out still holds data.
#include "cache/cache.h"
#include "cache/cache_lending.h"
#include "hal_marlow/hal_ram.h"
#include "ris/ris_services.h"

extern u8 cache_dirty_data_present;

u8 cache_batteries_left_on(void) { return batteries_were_left_on; }
u8 cache_battery_fitted(void) { return battery_count != 0; }
u8 cache_brownout_restore_pending(void) { return fbwcflsh_brnout_restore; }
u8 cache_config_counter_kept(void) { return 1; }
u8 flash_backed_data_pending(void) { return fbwc_flash_data[FBWC_RESTORE_KIND] != 0 && cache_dirty_data_present; }
