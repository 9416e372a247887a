// The flash-backed cache's backup controller (I2C handle 8): register
// access, the status and register displays, the flash erase after a restore
// the start-up check through the option ROM's flash status, and the
// programming of the controller's firmware from an Intel HEX image.
#include "bmic/bmic_services.h"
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

// Index of the flag byte in cache_nvram_contents. Its bit 0x10 is set by
// fbwcflsh_if_flash_not_present_set_flag and tested by fbwcflsh_clear_error_flash_mem_present.
constexpr u32 kNvFlags = 103;
constexpr u8 kNvFlashError = 0x10;

// Codes outside the table get the default text, so the result can go straight to a %s.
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
  // Only a transfer of exactly `length` bytes counts; a short one is tried again at once, without
  // a pause. The result is 1 for success and 0 for failure, the reverse of the HAL_API_FBWC
  // functions below.
  for (int i = 0; i < 3; ++i)
    if (HAL_API_I2C_Read(I2C_FBWC_REGISTERS, out, reg, length) == static_cast<int>(length)) return 1;
  return 0;
}

// Follows fbwc_read's convention: 1 for success. A retry sends the whole buffer again from its
// first byte, not just the rest.
u32 fbwc_write(u32 reg, const u8* data, u32 length) {
  for (int i = 0; i < 3; ++i)
    if (HAL_API_I2C_Write(I2C_FBWC_REGISTERS, data, reg, length) == static_cast<int>(length)) return 1;
  return 0;
}

u32 fbwc_write_byte(u32 reg, u8 value) { return fbwc_write(reg, &value, 1); }

// In FBWC_FLAGS, 0x10 marks a platform whose flash can be missing and 0x20 that it was detected.
// Only 0x10 without 0x20 means absent: 0x00 and 0x30 both answer present, 0x10 does not.
u32 fbwcflsh_flash_memory_present(void) { return (fbwc_flash_data[FBWC_FLAGS] & 0x30) != 0x10; }

// The bit is set by fbwcflsh_check_blackout_using_hal_api_status when a good restore is found
// while FBWC_CAPACITOR_PRESENT is 0.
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

// Reads 0x28 = 40 registers in one transfer and prints them as five rows of eight. The array's
// size must stay a multiple of eight, or the last row would index past its end.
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

// 1 selects the backups, 2 the brown-outs and 3 the failures; other values print all three. Each
// counter is two bytes, high byte first: 0x01 and 0x05 print as 0x105.
void fbwcflsh_display_counters_reg(u32 which) {
  u8 c[6];
  if (!fbwc_read(FBWC_REG_COUNTERS, c, sizeof c)) return;
  if (which == 1 || (which != 2 && which != 3)) UART_Print("    \nTotal Number of Backups... 0x%X%02X\n", c[0], c[1]);
  if (which == 3 || (which != 1 && which != 2))
    UART_Print("    \nTotal Number of Backup Failures... 0x%X%02X\n", c[2], c[3]);
  if (which == 2 || (which != 1 && which != 3)) UART_Print("    \nTotal Number of Brown Outs... 0x%X%02X\n", c[4], c[5]);
}

// The kinds use the same values as the record's flag bits for a failed backup (4) and a restore
// (8). Other kinds print nothing.
void fbwcflsh_display_fbwc_status(u32 kind, u32 code) {
  if (kind == 4) UART_Print("  FBWC - backup_status = 0x%X [%s]\n", code, backup_text(code));
  else if (kind == 8) UART_Print("  FBWC - restore_status = 0x%X [%s]\n", code, restore_text(code));
}

void fbwcflsh_display_status(void) {
  u8 r[3];
  UART_Print("  Super-cap Status:\n");
  if (fbwc_read(0, r, 3)) {
    // The order is a priority: a missing capacitor hides everything else, and a fault is reported
    // before any charge state, even if the charged bit is set too.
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
    // Kept for fbwcflsh_validate_flash_fw, which starts from this value before reading the
    // register itself.
    fbwc_flash_data[FBWC_PIC_VERSION] = version;
    // Only odd versions have their subversion read and printed: 21 shows one, 20 does not. An even
    // version, or a subversion that can't be read, prints the version alone and without a newline.
    if ((version & 1) && fbwc_read(FBWC_REG_SUBVERSION, &sub, 1))
      UART_Print("  PIC running firmware version %02u, subversion %02u\n", version, sub);
    else
      UART_Print("  PIC running firmware version %02u", version);
  }
  // The leading newline ends the version line, which may have been printed without one.
  UART_Print(fbwcflsh_flash_memory_present() ? "\n  Flash Memory is present\n" : "\n  Flash Memory is Not present\n");
}

// A low level on input 11 means the flash is plugged in. The bit is only ever set here, so a later
// high level does not take it back.
void fbwcflsh_check_flash_memory_present(void) {
  if (HAL_API_GPIO_Read(11) == 0) fbwc_flash_data[FBWC_FLAGS] |= 0x20;
}

// Platform 255 is refused with 1 and leaves the flags alone. Platforms not in the list return 0
// with 0x10 still unset by this call, so fbwcflsh_flash_memory_present takes their flash as fixed.
u32 fbwcflsh_init_transportable_flash_mem_support(u32 platform_id) {
  if (platform_id == 255) return 1;
  if (platform_id == 33 || platform_id == 34 || platform_id == 40 || platform_id == 41) {
    fbwc_flash_data[FBWC_FLAGS] |= 0x10;
    fbwcflsh_check_flash_memory_present();
  }
  return 0;
}

// Each fbwc_write_byte already tries three times, so the bit gets up to six attempts before the
// alert. The caller is not told of a failure.
void fbwcflsh_set_brn_bit(void) {
  if (!fbwc_write_byte(0, FBWC_BRN) && !fbwc_write_byte(0, FBWC_BRN)) {
    sob_alert("FAILED: FBWC write to set BRN bit.\n");
    return;
  }
  UART_Print("FBWC - BRN bit has been set.\n");
}

// Returns 0 on success. What goes to the register is the mask itself, not the old value with those
// bits removed; the reads before and after only prove that the register answers, and their values
// are not used.
u32 fbwcflsh_clear_reg_bit(u32 reg, u8 mask) {
  u8 v;
  if (!fbwc_read(reg, &v, 1)) return 1;
  if (!fbwc_write_byte(reg, mask)) return 1;
  if (!fbwc_read(reg, &v, 1)) return 1;
  return 0;
}

// Returns 1 on success, unlike fbwcflsh_clear_reg_bit. The write alone is not enough: the
// controller must also report idle within 200 polls, so this can block and must be called where
// sleeping is allowed.
u32 fbwcflsh_clear_fcd_brn_bdtf_bits(void) {
  if (!fbwc_write_byte(0, FBWC_FCD)) {
    sob_alert("FAILED: fbwcflsh_clear_fcd_brn_bdtf_bits: PIC Write cache non-idle timed out ...\n");
    return 0;
  }
  for (u32 t = 0; t < 200; ++t) {
    u8 v;
    // Only the low three bits hold the state, so 0x09 (idle with BRN set) passes. A failed read
    // just uses up one poll.
    if (fbwc_read(0, &v, 1) && (v & 0x07) == FBWC_STATE_IDLE) return 1;
    OS_sleep(1);
  }
  sob_alert("FAILED: fbwcflsh_clear_fcd_brn_bdtf_bits: PIC Write cache non-idle timed out ...\n");
  return 0;
}

// Only reports: 1 when the flash is present but NVRAM still carries the error bit from an earlier
// start without it. Nothing is cleared here.
u32 fbwcflsh_clear_error_flash_mem_present(void) {
  if (!fbwcflsh_flash_memory_present()) return 0;
  return (cache_nvram_contents[kNvFlags] & kNvFlashError) != 0;
}

void fbwcflsh_if_flash_not_present_set_flag(void) {
  if (fbwcflsh_flash_memory_present()) return;
  // The copy in memory is changed first because the device is then written from that copy.
  cache_nvram_contents[kNvFlags] |= kNvFlashError;
  I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
}

u32 fbwcflsh_enable_preservation(void) {
  // A status of 0 is taken as interrupts off. They are turned on around the HAL calls and off
  // again at the single exit, so a caller that relied on them being off must expect shared state
  // to change during this call.
  bool lock_was_held = OS_interrupt_status_get() == 0;
  if (lock_was_held) OS_int_global_enable();
  u32 failed = 0;
  // The region has to be set before preservation is enabled; if this fails, the enabling is not
  // tried.
  int rc = HAL_API_FBWC_Flash_SetCacheRegionForBackup(0, get_backup_ram_size());
  if (rc) {
    // FBWC_FAILURES collects one bit per failed step: 0x01 for the region, 0x02 for enabling, 0x04
    // for reading the status and 0x08 for starting the erase. Each of them also marks caching
    // unsafe.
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

// Only starts the erase and returns while it runs; fbwcflsh_enable_preservation is not called from
// here. FBWC_ERASE_STATE goes to 2 once started, from the 1 that the blackout check leaves after a
// good restore.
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

// A status that can't be had counts as still erasing. The same holds for an unreadable erase
// register, which HAL_API_FBWC_Flash_GetStatus reports as 2, so a loop waiting on this needs its
// own time limit.
u32 fbwcflsh_flash_memory_erasing(void) {
  hal_fbwc_flash_status st;
  if (HAL_API_FBWC_Flash_GetStatus(&st)) return 1;
  return st.erase_status == 2;
}

u32 fbwcflsh_check_flash_memory_erase_needed(void) {
  u8 r2;
  // If register 2 can't be read or has bit 0 set, the flash is taken to need an erase whenever it
  // is present.
  if (!fbwc_read(2, &r2, 1) || (r2 & 0x01)) return fbwcflsh_flash_memory_present();
  // Otherwise only removable flash that was detected (0x10 and 0x20 both set) is looked at
  // further.
  if ((fbwc_flash_data[FBWC_FLAGS] & 0x30) != 0x30) return 0;
  hal_fbwc_flash_status st;
  if (HAL_API_FBWC_Flash_GetStatus(&st)) return 0;
  // Bit 6 of the option ROM's status decides, and only when the record marks it valid: 0x40 gives
  // 1, 0x80 gives 0.
  return (st.flags & 0x01) ? (st.flash_status >> 6) & 1 : 0;
}

// The return value tells only whether the status could be read; whether data came back is in
// *restore, which is cleared first so that it is defined on the failure path too.
u32 fbwcflsh_check_blackout_using_hal_api_status(u32* restore) {
  hal_fbwc_flash_status st;
  *restore = 0;
  if (HAL_API_FBWC_Flash_GetStatus(&st)) {
    fbwc_flash_data[FBWC_FAILURES] |= 0x04;
    fbwc_flash_data[FBWC_CACHING_UNSAFE] = 1;
    sob_alert("FAILED: FBWC - Error call to HAL_API_FBWC_Flash_GetStatus.\n");
    return 1;
  }
  // A failed backup does not end the check, since a restore may have been recorded as well.
  if ((st.flags & 0x04) && st.backup_status) {
    sob_alert("  FAILED: FBWC -- Using HAL API - Backup Fail: \n");
    fbwcflsh_display_fbwc_status(4, st.backup_status);
    fbwcflsh_display_all_regs();
    fbwc_flash_data[FBWC_FLAGS] |= 0x08;
    fbwc_flash_data[FBWC_BACKUP_FAILED] = 1;
  }
  if (st.flags & 0x08) {
    // Success needs a real time as well as a zero status: 0 means no restore and all ones a
    // timeout. A zero status with either of those matches neither branch and leaves the state as
    // it was.
    if (st.restore_time != 0 && st.restore_time != 0xFFFFFFFFu && st.restore_status == 0) {
      UART_Print("FBWC -- Restore occurred.\n");
      UART_Print("FBWC -- Restore Time =  0x%X\n", st.restore_time);
      fbwcflsh_display_critical_reg();
      *restore = 1;
      fbwc_flash_data[FBWC_RESTORE_KIND] = 1;
      fbwc_flash_data[FBWC_ERASE_STATE] = 1;
      // A good restore takes back the 0x08 set above for a failed backup, while FBWC_BACKUP_FAILED
      // stays set. This works only because the backup is checked first.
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
      // Sent without waiting for the idle state, unlike fbwcflsh_clear_fcd_brn_bdtf_bits.
      fbwc_write_byte(0, FBWC_FCD);
    }
  }
  return 0;
}

// --------------------------------------------------------------------------
// The controller's firmware.

namespace {

// The image's header: its name, then the version and subversion as two hex
// digits each at 26 and 28.
constexpr char kPicImageName[] = "Kest Backup PIC ";
constexpr u32 kPicNameLength = 16, kPicVersionAt = 26, kPicSubversionAt = 28;
// Compared with the version running on the controller, not with the image's.
constexpr u32 kPicMinimumVersion = 20;
// One image line, converted: count, address, type, data, checksum; the
// controller takes at most a 32-byte page per write.
constexpr u32 kPicLineMax = 32;
// Also stands in for a failed status read in program_line, so both lead to another poll.
constexpr u8 kPicStatusBusy = 0xFF;
constexpr u32 kPicStatusPolls = 100, kPicIdPolls = 50, kPicRestartTicks = 500;
constexpr u8 kPicBootEntry = 0x01;

// The bootloader's entry key.
constexpr u8 kPicBootKey[9] = {0x5A, 0xC3, 0x1E, 0x96, 0x4B, 0xD2, 0x78, 0x0F, 0xE1};

int hex_digit(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hex digits of the header; -1 when they are not.
int header_byte(const u8* image, u32 at) {
  // Reads two bytes without a bounds check; callers must first make sure the image reaches past
  // `at` + 1. The text "15" gives 1 * 16 + 5 = 21, which is then printed in decimal.
  int hi = hex_digit(image[at]), lo = hex_digit(image[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Converts the hex digits after a line's ':' (from `at` up to the line's end
// or the image's) into `out`; the number of bytes, or -1. Nothing is
// written past `out`'s kPicLineMax bytes nor read past the image.
int fbwcflsh_convert_line_to_hex(const u8* image, u32 length, u32 at, u8* out) {
  u32 n = 0;
  u32 digits = 0;
  // `digits` counts characters and `n` bytes. An even digit opens a byte with its high half and
  // the next one fills the low half: "3A" stores 0x30, then 0x3A. The line's count and checksum
  // pass through as ordinary bytes.
  for (u32 i = at; i < length && image[i] != '\r' && image[i] != '\n'; ++i, ++digits) {
    int d = hex_digit(image[i]);
    if (d < 0) {
      sob_alert(" FAILED: ASCII digit can not be converted. data_line[%u ]=0x%02X \n", digits, image[i]);
      sob_alert("  FAILED: PIC ASCII Hex file contains invalid character.\n");
      return -1;
    }
    if (digits % 2 == 0) {
      // Tested before the store, so a 33rd byte is refused at its first digit and the buffer stays
      // within its 32 bytes.
      if (n == kPicLineMax) {
        sob_alert("  FAILED: fbwcflsh_convert_line_to_hex: Buffer overflow. \n");
        return -1;
      }
      out[n++] = static_cast<u8>(d << 4);
    } else {
      out[n - 1] = static_cast<u8>(out[n - 1] | d);
    }
  }
  if (digits % 2) {
    // Half a byte at the line's end.
    u8 end = at + digits < length ? image[at + digits] : 0;
    sob_alert(" FAILED: ASCII digit can not be converted. data_line[%u ]=0x%02X \n", digits, end);
    sob_alert("  FAILED: PIC ASCII Hex file contains invalid character.\n");
    return -1;
  }
  // 0 for a line with nothing after the ':', which program_lines then skips.
  return static_cast<int>(n);
}

// The ID register tells which code is running: these two letters are the bootloader, 'A' is the
// main firmware that fbwcflsh_program_pic waits for.
bool pic_in_bootloader(u8 id) { return id == 'S' || id == 'T'; }

// The entry byte goes first, then the key in a single transfer to the same register. Acceptance
// shows only in the ID register, hence the polling. The alerts' key[0] and key[1] number these two
// writes, not bytes of the key.
bool fbwcflsh_enter_program_state() {
  if (!fbwc_write_byte(FBWC_REG_BOOT, kPicBootEntry)) {
    sob_alert("  FAILED: fbwcflsh_enter_program_state: Could not write key[%u] = 0x%X\n", 0u, kPicBootEntry);
    return false;
  }
  if (!fbwc_write(FBWC_REG_BOOT, kPicBootKey, sizeof kPicBootKey)) {
    sob_alert("  FAILED: fbwcflsh_enter_program_state: Could not write key[%u] = 0x%X\n", 1u, kPicBootKey[0]);
    return false;
  }
  u8 id = 0;
  for (u32 i = 0; i < kPicIdPolls; ++i) {
    if (fbwc_read(FBWC_REG_ID, &id, 1) && pic_in_bootloader(id)) return true;
    OS_sleep(1);
  }
  sob_alert("  FAILED: fbwcflsh_enter_program_state - Failed to enter bootloader mode. Still in Main code - ID 0x%X.\n",
            id);
  return false;
}

// Sends one converted line; false when the controller refused it.
bool program_line(const u8* line, u32 n, u32 number) {
  if (!fbwc_write(FBWC_REG_PROGRAM, line, n)) {
    sob_alert("  FAILED: PIC writing program line. Image line %u\n", number);
    return false;
  }
  u8 status = kPicStatusBusy;
  for (u32 i = 0; i < kPicStatusPolls && status == kPicStatusBusy; ++i) {
    // A failed read is treated as busy, so a passing bus error costs one poll instead of ending
    // the update. Still being busy after 100 polls leaves 0xFF, which fails the test below.
    if (!fbwc_read(FBWC_REG_PROGRAM, &status, 1)) status = kPicStatusBusy;
    if (status == kPicStatusBusy) OS_sleep(1);
  }
  if (status != 0) {
    UART_Print("  PIC Flash Status 0x%X for line 0x%X\n", status, number);
    return false;
  }
  return true;
}

// Ends the programming after the last line. The status is read just once, with no wait for busy,
// and anything but 0 is a failure.
bool fbwcflsh_program_pic_done() {
  if (!fbwc_write_byte(FBWC_REG_PROGRAM_END, 1)) return false;
  u8 status = 0;
  if (!fbwc_read(FBWC_REG_PROGRAM_END, &status, 1)) {
    sob_alert("    FAILED: fbwcflsh_program_pic_done: Read status 0x3C\n");
    return false;
  }
  if (status != 0) {
    sob_alert("    FAILED: fbwcflsh_program_pic_done: status 0x%X\n", status);
    return false;
  }
  return true;
}

// Sends every ':' line of the image; false at the first that fails.
bool program_lines(const u8* image, u32 length) {
  u8 line[kPicLineMax];
  u32 number = 0;
  for (u32 at = 0; at < length;) {
    u32 end = at;
    while (end < length && image[end] != '\n') ++end;
    // Counts every line, also those without a ':' such as the header, so the number in an alert
    // matches the line in the image, starting at 1.
    ++number;
    if (image[at] == ':') {
      int n = fbwcflsh_convert_line_to_hex(image, length, at + 1, line);
      // The negative test must come first: n is cast to unsigned for program_line, and -1 would
      // become a huge length.
      if (n < 0 || (n > 0 && !program_line(line, static_cast<u32>(n), number))) return false;
    }
    // Steps over the newline. A last line without one ends at `length`, so `at` passes it and the
    // loop stops.
    at = end + 1;
  }
  return true;
}

}  // namespace

// 0 means the controller answers from its bootloader; 1 means other code is running or the ID
// could not be read.
u32 fbwcflsh_verify_pic_loaded_image(void) {
  u8 id;
  if (!fbwc_read(FBWC_REG_ID, &id, 1)) return 1;
  if (pic_in_bootloader(id)) {
    UART_Print("FBWC - fbwcflsh_verify_pic_loaded_image: PIC image id 0x%X\n", id);
    return 0;
  }
  return 1;
}

u32 fbwcflsh_validate_flash_fw(const void* image, u32 length, u32 skip_version_check) {
  const u8* p = static_cast<const u8*>(image);
  // The header must hold the subversion's second digit, so at least 28 + 2 = 30 bytes. This check
  // covers the name comparison and both header_byte calls below.
  if (!p || length < kPicSubversionAt + 2) return 0;
  for (u32 i = 0; i < kPicNameLength; ++i)
    if (p[i] != static_cast<u8>(kPicImageName[i])) return 0;
  int version = header_byte(p, kPicVersionAt), sub = header_byte(p, kPicSubversionAt);
  if (version < 0 || sub < 0) return 0;
  UART_Print("  Kest PIC version in ROM=%02d.%02d\n", version, sub);
  // Skips only the test of the running version; the name and the version digits have been checked
  // by now.
  if (skip_version_check) return 1;
  u8 running = fbwc_flash_data[FBWC_PIC_VERSION];
  fbwc_read(FBWC_REG_VERSION, &running, 1);
  // With the minimum at 20, a controller running 19 is refused and one running 20 accepted.
  if (running < kPicMinimumVersion) {
    UART_Print("  FBWC - PIC running version less than the minimum required for flashing.\n");
    return 0;
  }
  return 1;
}

// Each stage runs only if `ok` survived the one before, so every failure reaches the common path
// at the end. Returns 0 on success. It sleeps while polling, so it needs a context where that is
// allowed.
u32 fbwcflsh_program_pic(const void* image, u32 length) {
  u8* f = fbwc_flash_data;
  const u8* p = static_cast<const u8*>(image);
  u8 version = 0, sub = 0, r0 = 0;
  bool ok = true, in_bootloader = false;
  if (!fbwc_read(FBWC_REG_VERSION, &version, 1)) {
    sob_alert("  FAILED: fbwcflsh_program_pic - Error reading revision register\n");
    ok = false;
  }
  if (ok) {
    fbwc_read(FBWC_REG_SUBVERSION, &sub, 1);
    int rom = p && length >= kPicSubversionAt + 2 ? header_byte(p, kPicVersionAt) : -1;
    UART_Print("\n  Updating PIC Firmware From Version %02u To Version %02u\n", version, rom < 0 ? 0u : static_cast<u32>(rom));
    // Nothing has been changed on the controller up to here, so a controller that is not idle is
    // turned away with its firmware intact.
    if (!fbwc_read(0, &r0, 1) || (r0 & 0x07) != FBWC_STATE_IDLE) {
      sob_alert("  FAILED: fbwcflsh_program_pic - State not IDLE.\n");
      ok = false;
    }
  }
  if (ok) ok = fbwcflsh_enter_program_state();
  if (ok) {
    // From here a failure may leave the controller without working main firmware, so the failure
    // path marks the error without asking for the ID again.
    in_bootloader = true;
    ok = p && program_lines(p, length) && fbwcflsh_program_pic_done();
  }
  if (ok) {
    OS_sleep(kPicRestartTicks);
    u8 id = 0;
    // Cleared so that only an ID of 'A' read after the restart counts as success; a completed
    // transfer is not enough.
    ok = false;
    for (u32 i = 0; i < kPicIdPolls && !ok; ++i) {
      ok = fbwc_read(FBWC_REG_ID, &id, 1) && id == 'A';
      if (!ok) OS_sleep(1);
    }
  }
  if (ok) {
    in_bootloader = false;
    fbwc_read(FBWC_REG_VERSION, &version, 1);
    fbwc_read(FBWC_REG_SUBVERSION, &sub, 1);
    f[FBWC_PIC_VERSION] = version;
    UART_Print("PIC flash complete, new version = %d.%02d\n", version, sub);
    UART_Print("    PIC flashed successfully.\n");
    // Bit 0x02 is among those the failure path below sets. Without it caching is unsafe for
    // another reason, such as a failed erase start, and that mark must survive a successful
    // update.
    if (f[FBWC_CACHING_UNSAFE] && (f[FBWC_CONTROLLER_STATE] & 0x02)) {
      UART_Print("Clearing FBWC hardware error\n");
      // The guard holds the lock to the end of the block, so the two fields change together; the
      // messages are printed outside it.
      OS_global_lock_guard g;
      f[FBWC_CACHING_UNSAFE] = 0;
      f[FBWC_CONTROLLER_STATE] &= static_cast<u8>(~0x03);
    }
    return 0;
  }
  sob_alert("    FAILED: PIC flashing.\n");
  u8 id = 0;
  // The ID is read for failures before `in_bootloader` was set, for instance when the bootloader
  // was entered only after the polling gave up. If the main firmware answers, the caching flags
  // stay as they were.
  if (in_bootloader || (fbwc_read(FBWC_REG_ID, &id, 1) && pic_in_bootloader(id))) {
    UART_Print("Setting FBWC bootloader error\n");
    OS_global_lock_guard g;
    f[FBWC_CACHING_UNSAFE] = 1;
    f[FBWC_CONTROLLER_STATE] |= 0x03;
  }
  return 1;
}

// --------------------------------------------------------------------------
// The option ROM's flash status and the erase.

u32 HAL_API_FBWC_Flash_GetStatus(hal_fbwc_flash_status* st) {
  st->flash_status = flsh_stat;
  st->restore_time = flsh_rtime;
  // The erase's progress comes from the backup controller.
  u8 erase = 0;
  // Only 1 (complete) and 2 (in progress) come from here; an unreadable register counts as in
  // progress.
  st->erase_status = fbwc_read(FBWC_REG_ERASE, &erase, 1) && (erase & 0x02) ? 1 : 2;
  // With no register base, 0 is used and neither failure is reported. Each failure needs both of
  // its bits: 0x0C gives a backup failure, 0x04 alone does not.
  u32 r = fenwick_reg[0] ? readl(fenwick_reg[0] + 0x104) : 0;
  st->backup_status = (r & 0x0C) == 0x0C ? 1 : 0;
  st->restore_status = (r & 0xC0) == 0xC0 ? 1 : 0;
  st->flags = 0;
  return 0;
}

// Turns the 1 for success of fbwc_write_byte into this interface's 0. The progress is later read
// back from the same register.
u32 HAL_API_FBWC_Flash_StartErase(void) { return fbwc_write_byte(FBWC_REG_ERASE, 0x01) ? 0 : 1; }

void HAL_API_FBWC_Flash_PIC_InterruptControl(u32) {}

// Leaves only a mark; no I2C transfer is made from here.
void HAL_CO_FBWC_Flash_PIC_Interrupt(void) { fbwc_flash_data[FBWC_PIC_INTERRUPT] = 1; }

void HAL_CO_PowerStateChange(u32 state) {
  // Both low bits of the state must be set: 3 and 7 qualify, 1 and 2 do not. The input is read
  // last, only for module kind 2, and must be low.
  if ((state & 3) == 3 && fbwc_flash_data[FBWC_MODULE_KIND] == 2 && HAL_API_GPIO_Read(2) == 0) fbwcflsh_set_brn_bit();
}

// The registers are read one by one, so a failed read raises its alert without stopping the rest;
// its value then starts from 0.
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
// The only one of these stubs that answers 1.
u32 cmm_turn_energy_source_on(void) { return 1; }
u32 cmm_config_restore_start_cleanup(void) { return 0; }
