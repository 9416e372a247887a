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
  HAL_BATT_LEGACY = 2,        // batteries watched by their own controllers
};

// HAL_API_FBWC_Flash_GetStatus's record.
struct hal_fbwc_flash_status {
  u32 flash_status;   // from the option ROM
  u32 restore_time;   // from the option ROM; 0 none, all ones timed out
  u8 erase_status;    // 1 complete, 2 or 16 in progress, 4 failed, 8 verified, 32 verification failed
  u8 backup_status;
  u8 restore_status;
  u8 flags;           // 0x01 restore bit valid, 0x04 backup failed, 0x08 restore happened
};

// The legacy batteries, one record each.
struct battery_record {
  u32 present;
  u32 device;
  u32 failed;
  u8 regs[8];
  u8 pad[12];
};
extern battery_record battery_data[3];
extern u32 HAL_battery_count;
extern u8 pic_int_broke;
extern hal_batt_status buffered_hal_batt_status;

// Type, left on (preserved data) and the minimum good count; 0, or 1 when
// the status cannot be trusted.
u32 HAL_API_Batt_Init(u32* type, u32* left_on, u32* min_good);
u32 HAL_API_Batt_GetStatus(u32 type, hal_batt_status* status);
// Non-zero when the backup-power input is set.
u32 gpio_get_battery_status(void);
int HAL_API_Batt_Set(u32 on);
u32 get_battery_type(void);

u32 HAL_API_FBWC_Flash_GetStatus(hal_fbwc_flash_status* status);
// Starts the erase of the flash after a restore or a brown-out; 0 when it started.
u32 HAL_API_FBWC_Flash_StartErase(void);
void HAL_API_FBWC_Flash_PIC_InterruptControl(u32 on);
void HAL_CO_FBWC_Flash_PIC_Interrupt(void);
void HAL_CO_PowerStateChange(u32 state);
void display_lumora_critical_reg(void);

// The flash-backed cache's operations on the backup controller (I2C handle 8).
u32 fbwcflsh_flash_memory_present(void);
u32 fbwcflsh_restore_performed_without_supercap_present(void);
u32 fbwcflsh_read_pic_register(u32 reg, u8* out);
u32 fbwcflsh_read_id_register(u8* out);
void fbwcflsh_display_all_regs(void);
void fbwcflsh_display_critical_reg(void);
void fbwcflsh_display_counters_reg(u32 which);
void fbwcflsh_display_fbwc_status(u32 kind, u32 code);
void fbwcflsh_display_status(void);
void fbwcflsh_check_flash_memory_present(void);
u32 fbwcflsh_init_transportable_flash_mem_support(u32 platform_id);
void fbwcflsh_set_brn_bit(void);
u32 fbwcflsh_clear_reg_bit(u32 reg, u8 mask);
u32 fbwcflsh_clear_fcd_brn_bdtf_bits(void);
u32 fbwcflsh_clear_error_flash_mem_present(void);
void fbwcflsh_if_flash_not_present_set_flag(void);
u32 fbwcflsh_enable_preservation(void);
u32 fbwcflsh_flash_memory_erase_and_enable_preservation(void);
u32 fbwcflsh_flash_memory_erasing(void);
u32 fbwcflsh_check_flash_memory_erase_needed(void);
u32 fbwcflsh_check_blackout_using_hal_api_status(u32* restore);

// The diagnostics' data-retention test, as the memory bring-up asks it.
void check_for_data_retention_testing(void);
u32 diag_data_retention_discarded(void);
