// The flash-backed cache's backup controller (I2C handle 8): register
// access, the status and register displays, the flash erase after a restore
// and the start-up check through the option ROM's flash status.
#include "cache/cache.h"
#include "cache/cache_lending.h"
#include "cli/uart.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/fbwc_internal.h"
#include "hal_marlow/gpio.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "hal_marlow/hal_ram.h"
#include "halapi/fenwick_regs.h"
#include "kernel/io.h"
#include "os/os.h"

namespace {

constexpr u32 kNvFlags = 103;
constexpr u8 kNvFlashError = 0x10;

const char* backup_text(u32 code) {
  switch (code) {
    case 0: return "Backup Success";
    case 1: return "Backup failure ecc error";
    case 2: return "Backup failure timeout error";
    case 3: return "Backup failure metadata update failed";
    case 4: return "Backup failure metadata error";
    case 5: return "Backup failure insufficient blocks";
    case 6: return "Backup failure energy source depleted";
    case 255: return "Backup failure unknown hardware error";
    default: return "Unkwown error code";
  }
}

const char* restore_text(u32 code) {
  switch (code) {
    case 0: return "Restore Success";
    case 1: return "Restore failure ecc error";
    case 2: return "Restore failure timeout error";
    case 3: return "Restore failure metadata error";
    case 4: return "Restore failure force bad blocks";
    case 255: return "Restore failure unknown hardware error";
    default: return "Unkwown error code";
  }
}

}  // namespace

// Three tries each.
u32 fbwc_read(u32 reg, u8* out, u32 length) {
  for (int i = 0; i < 3; ++i)
    if (HAL_API_I2C_Read(I2C_FBWC_REGISTERS, out, reg, length) == static_cast<int>(length)) return 1;
  return 0;
}

u32 fbwc_write(u32 reg, const u8* data, u32 length) {
  for (int i = 0; i < 3; ++i)
    if (HAL_API_I2C_Write(I2C_FBWC_REGISTERS, data, reg, length) == static_cast<int>(length)) return 1;
  return 0;
}

u32 fbwc_write_byte(u32 reg, u8 value) { return fbwc_write(reg, &value, 1); }

u32 fbwcflsh_flash_memory_present(void) { return (fbwc_flash_data[FBWC_FLAGS] & 0x30) != 0x10; }

u32 fbwcflsh_restore_performed_without_supercap_present(void) { return (fbwc_flash_data[FBWC_FLAGS] & 0x04) != 0; }

u32 fbwcflsh_read_pic_register(u32 reg, u8* out) {
  if (fbwc_read(reg, out, 1)) return 1;
  sob_alert("FAILED: FBWC - Error could not read  register 0x%X. I2C read failure!\n", reg);
  return 0;
}

u32 fbwcflsh_read_id_register(u8* out) {
  if (fbwc_read(FBWC_REG_ID, out, 1)) return 1;
  sob_alert("FAILED: FBWC - Error could not read id register. I2C read failure!\n");
  return 0;
}

void fbwcflsh_display_all_regs(void) {
  u8 regs[0x28];
  if (!fbwc_read(0, regs, sizeof regs)) {
    sob_alert("FAILED: FBWC - Error could not read  register 0x%X. I2C read failure!\n", 0u);
    return;
  }
  UART_Print("   Health Registers offset 0x00 to 0x27:\n");
  for (u32 i = 0; i < sizeof regs; i += 8)
    UART_Print("    %02X: %02X %02X %02X %02X %02X %02X %02X %02X\n", i, regs[i], regs[i + 1], regs[i + 2], regs[i + 3],
               regs[i + 4], regs[i + 5], regs[i + 6], regs[i + 7]);
}

void fbwcflsh_display_critical_reg(void) {
  u8 r[3];
  if (!fbwc_read(0, r, 3)) return;
  UART_Print("  Critical Register:\n");
  UART_Print("    Control and Status 1 Register... 0x%X\n", r[0]);
  UART_Print("    Control and Status 2 Register... 0x%X\n", r[1]);
  UART_Print("    Control and Status 3 Register... 0x%X\n", r[2]);
}

void fbwcflsh_display_counters_reg(u32 which) {
  u8 c[6];
  if (!fbwc_read(FBWC_REG_COUNTERS, c, sizeof c)) return;
  if (which == 1 || (which != 2 && which != 3)) UART_Print("    \nTotal Number of Backups... 0x%X%02X\n", c[0], c[1]);
  if (which == 3 || (which != 1 && which != 2))
    UART_Print("    \nTotal Number of Backup Failures... 0x%X%02X\n", c[2], c[3]);
  if (which == 2 || (which != 1 && which != 3)) UART_Print("    \nTotal Number of Brown Outs... 0x%X%02X\n", c[4], c[5]);
}

void fbwcflsh_display_fbwc_status(u32 kind, u32 code) {
  if (kind == 4) UART_Print("  FBWC - backup_status = 0x%X [%s]\n", code, backup_text(code));
  else if (kind == 8) UART_Print("  FBWC - restore_status = 0x%X [%s]\n", code, restore_text(code));
}

void fbwcflsh_display_status(void) {
  u8 r[3];
  UART_Print("  Super-cap Status:\n");
  if (fbwc_read(0, r, 3)) {
    if (r[2] & 0x20) UART_Print("    Super-cap is not attached\n");
    else if (r[1] & 0x20) UART_Print("    Super-cap fault: short circuit\n");
    else if (r[1] & 0x40) UART_Print("    Super-cap fault: open circuit\n");
    else if (r[1] & 0x80) UART_Print("    Super-cap fault: voltage out of range\n");
    else if (r[2] & 0x10) UART_Print("    Super-cap is attached and charged\n");
    else if (r[2] & 0x08) UART_Print("    Super-cap is attached and charging\n");
    else UART_Print("    Super-cap is attached\n");
  }
  u8 version = 0, sub = 0;
  if (fbwc_read(FBWC_REG_VERSION, &version, 1)) {
    fbwc_flash_data[FBWC_PIC_VERSION] = version;
    if ((version & 1) && fbwc_read(FBWC_REG_SUBVERSION, &sub, 1))
      UART_Print("  PIC running firmware version %02u, subversion %02u\n", version, sub);
    else
      UART_Print("  PIC running firmware version %02u", version);
  }
  UART_Print(fbwcflsh_flash_memory_present() ? "\n  Flash Memory is present\n" : "\n  Flash Memory is Not present\n");
}

void fbwcflsh_check_flash_memory_present(void) {
  if (HAL_API_GPIO_Read(11) == 0) fbwc_flash_data[FBWC_FLAGS] |= 0x20;
}

u32 fbwcflsh_init_transportable_flash_mem_support(u32 platform_id) {
  if (platform_id == 255) return 1;
  if (platform_id == 33 || platform_id == 34 || platform_id == 40 || platform_id == 41) {
    fbwc_flash_data[FBWC_FLAGS] |= 0x10;
    fbwcflsh_check_flash_memory_present();
  }
  return 0;
}

void fbwcflsh_set_brn_bit(void) {
  if (!fbwc_write_byte(0, FBWC_BRN) && !fbwc_write_byte(0, FBWC_BRN)) {
    sob_alert("FAILED: FBWC write to set BRN bit.\n");
    return;
  }
  UART_Print("FBWC - BRN bit has been set.\n");
}

u32 fbwcflsh_clear_reg_bit(u32 reg, u8 mask) {
  u8 v;
  if (!fbwc_read(reg, &v, 1)) return 1;
  if (!fbwc_write_byte(reg, mask)) return 1;
  if (!fbwc_read(reg, &v, 1)) return 1;
  return 0;
}

u32 fbwcflsh_clear_fcd_brn_bdtf_bits(void) {
  if (!fbwc_write_byte(0, FBWC_FCD)) {
    sob_alert("FAILED: fbwcflsh_clear_fcd_brn_bdtf_bits: PIC Write cache non-idle timed out ...\n");
    return 0;
  }
  for (u32 t = 0; t < 200; ++t) {
    u8 v;
    if (fbwc_read(0, &v, 1) && (v & 0x07) == FBWC_STATE_IDLE) return 1;
    OS_sleep(1);
  }
  sob_alert("FAILED: fbwcflsh_clear_fcd_brn_bdtf_bits: PIC Write cache non-idle timed out ...\n");
  return 0;
}

u32 fbwcflsh_clear_error_flash_mem_present(void) {
  if (!fbwcflsh_flash_memory_present()) return 0;
  return (cache_nvram_contents[kNvFlags] & kNvFlashError) != 0;
}

void fbwcflsh_if_flash_not_present_set_flag(void) {
  if (fbwcflsh_flash_memory_present()) return;
  cache_nvram_contents[kNvFlags] |= kNvFlashError;
  I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
}

u32 fbwcflsh_enable_preservation(void) {
  bool lock_was_held = OS_interrupt_status_get() == 0;
  if (lock_was_held) OS_int_global_enable();
  u32 failed = 0;
  int rc = HAL_API_FBWC_Flash_SetCacheRegionForBackup(0, get_backup_ram_size());
  if (rc) {
    fbwc_flash_data[FBWC_FAILURES] |= 0x01;
    fbwc_flash_data[FBWC_CACHING_UNSAFE] = 1;
    sob_alert("FAILED: FBWC - %s: Failed to set cache memory region to backup. (0x%x, %d)\n", __func__, 0u, rc);
    failed = 1;
  } else if (HAL_API_FBWC_Flash_EnablePreservation()) {
    fbwc_flash_data[FBWC_FAILURES] |= 0x02;
    fbwc_flash_data[FBWC_CACHING_UNSAFE] = 1;
    failed = 1;
  }
  if (lock_was_held) OS_int_global_disable();
  return failed;
}

u32 fbwcflsh_flash_memory_erase_and_enable_preservation(void) {
  if (HAL_API_FBWC_Flash_StartErase()) {
    fbwc_flash_data[FBWC_FAILURES] |= 0x08;
    fbwc_flash_data[FBWC_CACHING_UNSAFE] = 1;
    return 1;
  }
  fbwc_flash_data[FBWC_ERASE_STATE] = 2;
  UART_Print("FBWC -  Flash memory erase has started.\n");
  return 0;
}

u32 fbwcflsh_flash_memory_erasing(void) {
  hal_fbwc_flash_status st;
  if (HAL_API_FBWC_Flash_GetStatus(&st)) return 1;
  return st.erase_status == 2;
}

u32 fbwcflsh_check_flash_memory_erase_needed(void) {
  u8 r2;
  if (!fbwc_read(2, &r2, 1) || (r2 & 0x01)) return fbwcflsh_flash_memory_present();
  if ((fbwc_flash_data[FBWC_FLAGS] & 0x30) != 0x30) return 0;
  hal_fbwc_flash_status st;
  if (HAL_API_FBWC_Flash_GetStatus(&st)) return 0;
  return (st.flags & 0x01) ? (st.flash_status >> 6) & 1 : 0;
}

u32 fbwcflsh_check_blackout_using_hal_api_status(u32* restore) {
  hal_fbwc_flash_status st;
  *restore = 0;
  if (HAL_API_FBWC_Flash_GetStatus(&st)) {
    fbwc_flash_data[FBWC_FAILURES] |= 0x04;
    fbwc_flash_data[FBWC_CACHING_UNSAFE] = 1;
    sob_alert("FAILED: FBWC - Error call to HAL_API_FBWC_Flash_GetStatus.\n");
    return 1;
  }
  if ((st.flags & 0x04) && st.backup_status) {
    sob_alert("  FAILED: FBWC -- Using HAL API - Backup Fail: \n");
    fbwcflsh_display_fbwc_status(4, st.backup_status);
    fbwcflsh_display_all_regs();
    fbwc_flash_data[FBWC_FLAGS] |= 0x08;
    fbwc_flash_data[FBWC_BACKUP_FAILED] = 1;
  }
  if (st.flags & 0x08) {
    if (st.restore_time != 0 && st.restore_time != 0xFFFFFFFFu && st.restore_status == 0) {
      UART_Print("FBWC -- Restore occurred.\n");
      UART_Print("FBWC -- Restore Time =  0x%X\n", st.restore_time);
      fbwcflsh_display_critical_reg();
      *restore = 1;
      fbwc_flash_data[FBWC_RESTORE_KIND] = 1;
      fbwc_flash_data[FBWC_ERASE_STATE] = 1;
      fbwc_flash_data[FBWC_FLAGS] &= static_cast<u8>(~0x08);
      if (!fbwc_flash_data[FBWC_CAPACITOR_PRESENT]) fbwc_flash_data[FBWC_FLAGS] |= 0x04;
    } else if (st.restore_status) {
      if (st.restore_time == 0xFFFFFFFFu) {
        sob_alert("  FAILED: FBWC -- Using HAL API - Restore Fail: Timeout\n");
      } else {
        sob_alert(
            "  FAILED: FBWC -- Using HAL API - Restore Fail: Restore Time at 0x0 and restore_status not zero.\n");
        UART_Print("      FBWC - The restore operation started but was aborted.\n");
      }
      fbwcflsh_display_fbwc_status(8, st.restore_status);
      fbwcflsh_display_all_regs();
      fbwc_flash_data[FBWC_RESTORE_FAILED] = 1;
      fbwc_flash_data[FBWC_FLAGS] |= 0x08;
      fbwc_write_byte(0, FBWC_FCD);
    }
  }
  return 0;
}

// --------------------------------------------------------------------------
// The option ROM's flash status and the erase.

u32 HAL_API_FBWC_Flash_GetStatus(hal_fbwc_flash_status* st) {
  st->flash_status = flsh_stat;
  st->restore_time = flsh_rtime;
  // The erase's progress comes from the backup controller.
  u8 erase = 0;
  st->erase_status = fbwc_read(FBWC_REG_ERASE, &erase, 1) && (erase & 0x02) ? 1 : 2;
  u32 r = fenwick_reg[0] ? readl(fenwick_reg[0] + 0x104) : 0;
  st->backup_status = (r & 0x0C) == 0x0C ? 1 : 0;
  st->restore_status = (r & 0xC0) == 0xC0 ? 1 : 0;
  st->flags = 0;
  return 0;
}

u32 HAL_API_FBWC_Flash_StartErase(void) { return fbwc_write_byte(FBWC_REG_ERASE, 0x01) ? 0 : 1; }

void HAL_API_FBWC_Flash_PIC_InterruptControl(u32) {}

void HAL_CO_FBWC_Flash_PIC_Interrupt(void) { fbwc_flash_data[FBWC_PIC_INTERRUPT] = 1; }

void HAL_CO_PowerStateChange(u32 state) {
  if ((state & 3) == 3 && fbwc_flash_data[FBWC_MODULE_KIND] == 2 && HAL_API_GPIO_Read(2) == 0) fbwcflsh_set_brn_bit();
}

void display_lumora_critical_reg(void) {
  u8 progress = 0, cs1 = 0, cs2 = 0, src = 0;
  if (!fbwc_read(2, &progress, 1)) sob_alert("FAILED: display_lumora_critical_reg: Error reading progress register\n");
  if (!fbwc_read(0, &cs1, 1)) sob_alert("FAILED: display_lumora_critical_reg: Error reading control status 1 register\n");
  if (!fbwc_read(1, &cs2, 1)) sob_alert("FAILED: display_lumora_critical_reg: Error reading control status 2 register\n");
  if (!fbwc_read(5, &src, 1)) sob_alert("FAILED: display_lumora_critical_reg: Error reading ASIC INT Source register\n");
  UART_Print("  Lumora Critical Register:\n");
  UART_Print("    Control and Status 1 Register... 0x%X\n", cs1);
  UART_Print("    Control and Status 2 Register... 0x%X\n", cs2);
  UART_Print("    Progress Register .............. 0x%X\n", progress);
}

// The memory-module interface exists only as stubs.
void cmm_init(void) {}
u32 cmm_available_size_MiB(void) { return 0; }
u32 cmm_allocated_lines(void) { return 0; }
u32 cmm_allocated_size(void) { return 0; }
u32 cmm_allocated_size_MiB(void) { return 0; }
u32 cmm_original_read_percent(void) { return 0; }
u32 cmm_save_config(void) { return 0; }
u32 cmm_update_original_read_percent(void) { return 0; }
u32 cmm_alloc(void) { return 0; }
u32 cmm_free(void) { return 0; }
u32 cmm_get_first_line(void) { return 0; }
u32 cmm_config_preserved_needed(void) { return 0; }
u32 cmm_load_config(void) { return 0; }
u32 cmm_state_change(void) { return 0; }
u32 cmm_config_restored(void) { return 0; }
u32 cmm_discard(void) { return 0; }
u32 cmm_turn_energy_source_on(void) { return 1; }
u32 cmm_config_restore_start_cleanup(void) { return 0; }
