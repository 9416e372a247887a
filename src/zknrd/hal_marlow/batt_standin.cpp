// Stand-in until backup power is built: a flash-backed module whose
// capacitor is present and charged, and that preserved nothing; no
// data-retention test runs.
#include "hal_marlow/batt.h"

#include "kernel/vmk.h"

u32 HAL_API_Batt_Init(u32* type, u32* left_on, u32* min_good) {
  *type = HAL_BATT_FLASH_BACKED;
  *left_on = 0;
  *min_good = 1;
  return 0;
}

u32 HAL_API_Batt_GetStatus(u32, hal_batt_status* status) {
  if (!status) return 0;
  vmk_Memset(status, 0, sizeof *status);
  status->good = 1;
  status->safe_to_cache = 1;
  status->present = 1;
  status->charged = 1;
  return 0;
}

u32 gpio_get_battery_status(void) { return 0; }

void check_for_data_retention_testing(void) {}
u32 diag_data_retention_discarded(void) { return 0; }
