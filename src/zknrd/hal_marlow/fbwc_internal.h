// What the backup-power code shares: the backup controller's registers,
// the bytes of fbwc_flash_data it uses and its register access (three tries
// each).
#pragma once

#include "kernel/types.h"

constexpr u32 FBWC_CAPACITOR_PRESENT = 1;
constexpr u32 FBWC_PIC_VERSION = 6;
constexpr u32 FBWC_SECOND_KIND_HOLD = 7;  // bit 0: the second module kind's status is left alone
constexpr u32 FBWC_PREV_CHARGE_ERROR = 8;
constexpr u32 FBWC_FLAGS = 11;
constexpr u32 FBWC_FAILURES = 12;
constexpr u32 FBWC_ROM_FLASH_STATUS = 13;
constexpr u32 FBWC_PIC_INTERRUPT = 14;

constexpr u32 FBWC_REG_ASIC_INT_SOURCE = 5, FBWC_REG_VERSION = 14, FBWC_REG_ID = 15, FBWC_REG_COUNTERS = 16,
              FBWC_REG_CLEAR_BDTF = 30, FBWC_REG_BOOT = 31, FBWC_REG_ERASE = 33, FBWC_REG_SUBVERSION = 36, FBWC_REG_PROGRAM = 58,
              FBWC_REG_PROGRAM_END = 60;
constexpr u8 FBWC_STATE_IDLE = 0x01, FBWC_BRN = 0x08, FBWC_BDTF = 0x40, FBWC_FCD = 0x80;

u32 fbwc_read(u32 reg, u8* out, u32 length);
u32 fbwc_write(u32 reg, const u8* data, u32 length);
u32 fbwc_write_byte(u32 reg, u8 value);

// The memory-module interface: stubs.
#include "halapi/hal_api.h"  // cmm_init
u32 cmm_available_size_MiB(void);
u32 cmm_allocated_lines(void);
u32 cmm_allocated_size(void);
u32 cmm_allocated_size_MiB(void);
u32 cmm_original_read_percent(void);
u32 cmm_save_config(void);
u32 cmm_update_original_read_percent(void);
u32 cmm_alloc(void);
u32 cmm_free(void);
u32 cmm_get_first_line(void);
u32 cmm_config_preserved_needed(void);
u32 cmm_load_config(void);
u32 cmm_state_change(void);
u32 cmm_config_restored(void);
u32 cmm_discard(void);
u32 cmm_turn_energy_source_on(void);
u32 cmm_config_restore_start_cleanup(void);
