// Stand-in until backup power and the flash-backed cache controller are
// built: no cache board, no batteries; whether backup power was left on is
// what the tests set.
#include "ris/ris_services_standin.h"

u8 standin_cache_batteries_left_on;
u8 standin_cache_hba_disabled;

u8 cache_batteries_left_on(void) { return standin_cache_batteries_left_on; }
u8 cache_battery_fitted(void) { return 0; }
u8 cache_brownout_restore_pending(void) { return 0; }
u8 cache_config_counter_kept(void) { return 1; }
u8 flash_backed_data_pending(void) { return 0; }
void cache_disable_for_hba_mode(void) { standin_cache_hba_disabled = 1; }
