// Backup power of the cache module as the memory bring-up asks for it: the
// kind of backup, whether it was left on over a power loss (data kept in
// the module's memory), and its status.
#pragma once

#include "kernel/types.h"

// HAL_API_Batt_GetStatus's record.
struct hal_batt_status {
  u32 good;           // enough backup power, working
  u32 safe_to_cache;
  u32 present;        // flash-backed module: its control and status bytes; batteries: a mask
  u32 charged;
  u32 failed;
  u8 extended[3];
};

enum hal_batt_type : u32 {
  HAL_BATT_FLASH_BACKED = 1,  // a super-capacitor and the flash backup controller
};

// Type, left on (preserved data) and the minimum good count; 0, or 1 when
// the status cannot be trusted.
u32 HAL_API_Batt_Init(u32* type, u32* left_on, u32* min_good);
u32 HAL_API_Batt_GetStatus(u32 type, hal_batt_status* status);
// Non-zero when the backup-power input is set.
u32 gpio_get_battery_status(void);

// The diagnostics' data-retention test, as the memory bring-up asks it.
void check_for_data_retention_testing(void);
u32 diag_data_retention_discarded(void);
