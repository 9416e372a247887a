// What the configuration code asks of the cache's backup power: whether
// backup power was left on over the last power loss, whether the module has
// backup power, and whether a restore or brown-out still holds data; and
// whether the backup power can keep the cache's data at all.
#include "cache/cache.h"
#include "cache/cache_internal.h"
#include "cache/cache_lending.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/hal_ram.h"
#include "halapi/hal_services.h"
#include "ris/ris_services.h"
#include "tasks/io_path.h"

extern u8 cache_dirty_data_present;

u8 cache_batteries_left_on(void) { return batteries_were_left_on; }
u8 cache_battery_fitted(void) { return battery_count != 0; }
u8 cache_brownout_restore_pending(void) { return fbwcflsh_brnout_restore; }
u8 cache_config_counter_kept(void) { return 1; }
u8 flash_backed_data_pending(void) { return fbwc_flash_data[FBWC_RESTORE_KIND] != 0 && cache_dirty_data_present; }

namespace {

constexpr u32 kDiagDespiteBackupState = 1u << 10;
// Backup power sources a module kind holds: the flash-backed module its one
// capacitor, a battery-backed one three batteries.
constexpr u32 kFlashBackedSources = 1, kBatterySources = 3;

}  // namespace

u32 allow_caching_despite_fbwc_state(void) {
  return (cfg_ccf() & 0x02) || (IoPathVars.diags_options & kDiagDespiteBackupState) ? 1 : 0;
}

// The cache's data may be kept over a brown-out: the module backs it up to
// flash (or caching is allowed whatever its state, or a restore ran without
// the capacitor), and the cache runs or stopped for a passing reason.
u32 cache_persistent(void) {
  bool backup = fbwc_flash_data[FBWC_MODULE_KIND] == 2 || allow_caching_despite_fbwc_state() ||
                fbwcflsh_restore_performed_without_supercap_present();
  return backup && (cache.enabled || cache_reason_now() < 16) ? 1 : 0;
}

// A battery configuration is taken as invalid only where no state of the
// batteries could make it good: more backup sources counted, or more good
// ones required, than the module's kind holds. Fewer good ones than
// required is the passing reason 1 or 12, not this.
u32 battery_configuration_invalid(void) {
  if (memory_module != 1 || !wcxc_ram_size) return 0;
  u32 sources = fbwc_flash_data[FBWC_MODULE_KIND] == 2 ? kFlashBackedSources : kBatterySources;
  return battery_count > sources || min_good_battery_count > sources ? 1 : 0;
}
