// The backup power as the cache's enable decision counts it: how many
// batteries the module has, how many of them are good, a battery that went
// away, and a module whose backup the firmware cannot watch.
//
// A capacitor-backed module counts as one battery while it is attached,
// good while its capacitor is attached and charged and no flash failure
// stands: a missing capacitor leaves the cache waiting for a charge (12),
// not reporting a removed battery (22).
#include "cache/cache_internal.h"
#include "cache/cache_lending.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/hal_ram.h"
#include "tasks/io_path.h"

u32 good_battery_count;

namespace {

constexpr u32 kDiagDespiteBackupState = 1u << 10;

bool flash_failure() {
  return fbwc_flash_data[FBWC_BACKUP_FAILED] || fbwc_flash_data[FBWC_RESTORE_FAILED] ||
         fbwc_flash_data[FBWC_CACHING_UNSAFE];
}

}  // namespace

void update_battery_status(void) {
  if (memory_module != 1 || !wcxc_ram_size || !min_good_battery_count) return;
  // A module the backup-power bring-up knows no way to watch (neither
  // flash-backed nor a kind it supports) must not hold writes.
  cache_unsupported_module = get_battery_type() ? 0 : 1;
  if (cache_unsupported_module) {
    good_battery_count = 0;
    return;
  }
  hal_batt_status st{};
  HAL_API_Batt_GetStatus(HAL_BATT_FLASH_BACKED, &st);
  // Both supported kinds are capacitor-backed (flash-backed, and the second
  // kind watched through its memory ASIC): the capacitor is their one
  // battery, counted by the bring-up while the module is attached. Legacy
  // batteries are a kind the bring-up does not support (reason 24), so no
  // battery is ever counted away (22). Good: attached and charged (status
  // byte 3, bits 4-5 reading 01).
  good_battery_count =
      battery_count && st.good && ((st.present >> 16) & 0x30) == 0x10 && !flash_failure() ? 1 : 0;
}

u32 batteries_charged_now(void) {
  return good_battery_count >= min_good_battery_count || !battery_count ||
         (IoPathVars.diags_options & kDiagDespiteBackupState) || (cfg_ccf() & 0x02);
}

u32 batteries_charged(void) {
  update_battery_status();
  return batteries_charged_now();
}
