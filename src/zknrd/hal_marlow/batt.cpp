// Backup power of the cache module: its bring-up, which finds out what the
// last power loss did (backup failed, brown-out, restore done or failed),
// and the periodic status that tells the cache whether caching is safe, for
// the flash-backed module with its super-capacitor and for legacy
// batteries.
#include "hal_marlow/batt.h"

#include "bmic/bmic_services.h"
#include "cache/cache.h"
#include "cache/cache_lending.h"
#include "cli/uart.h"
#include "hal_marlow/fbwc_internal.h"
#include "hal_marlow/gpio.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "os/os.h"

// Bring-up and the periodic status check work through flags in fbwc_flash_data, which bring-up
// fills with the module kind and with what the last power loss left. The status call then picks
// one of three readers: one for each of the two flash-backed kinds and one for legacy batteries.
// Two of those flags together stop the register reads of a controller that no longer answers. Each
// completed check is kept in buffered_hal_batt_status, which serves callers that arrive while
// OS_interrupt_status_get returns 0. Bring-up has to come first, because the choice of reader and
// the legacy battery reads depend on what it stores.
battery_record battery_data[3];
u32 HAL_battery_count;
u8 pic_int_broke;
hal_batt_status buffered_hal_batt_status;

namespace {

// Tells a kept status from the zeroes the buffer starts with.
bool status_kept;
// Batteries needed for a good legacy status. It is 0 until bring-up accepts a memory size, and
// while it is 0 legacy_status reads no battery registers.
u32 batt_min_good;

// The order of the tests decides when several bits are set: 0x64 gives "BAD_" although 0x60 is
// there too, and 0x84 gives "GOOD" although legacy_status also marks that battery failed for its
// 0x04.
const char* batt_stat_str(u8 status) {
  if (status & 0x80) return "GOOD";
  if (status & 0x0C) return "BAD_";
  if (status & 0x60) return "CHRG";
  return "????";
}

// The copy and its flag change together under the global lock, so a holder of the lock does not
// see one without the other.
void keep(const hal_batt_status* st) {
  OS_global_lock_guard g;
  buffered_hal_batt_status = *st;
  status_kept = true;
}

// After an erase: the controller's erase-needed bit is cleared; false (and
// caching unsafe) when it cannot be.
bool clear_erase_bit() {
  if (!fbwcflsh_clear_reg_bit(2, 0x01)) return true;
  // State 8 ends the erase handling: the status functions poll only in state 2 and restart only
  // from state 0.
  fbwc_flash_data[FBWC_ERASE_STATE] = 8;
  fbwc_flash_data[FBWC_CACHING_UNSAFE] = 1;
  sob_alert("FAILED: FBWC - Error clearing Erase bit.\n");
  return false;
}

// A capacitor charge-error episode from the progress register (control
// and status 3): an error told once, a previous error latched, and its end.
struct ChargeErrorTexts {
  const char* error;  // an alert for the flash-backed kind, a console line otherwise
  bool alert;
  const char* previous;
  const char* ok_now;
};
constexpr ChargeErrorTexts kSuperCapTexts{"  FAILED: FBWC - Super-cap charge error!!\n\n", true,
                                          "  FBWC - Super-cap had a previous charge error.\n",
                                          "  FBWC - Super-cap had a previous charge error. But is OK now\n\n"};
constexpr ChargeErrorTexts kCapacitorTexts{"  Lumora-- Capacitor charge error!!\n\n", false,
                                           "  Lumora-- Capacitor had a previous charge error.\n",
                                           "  Lumora-- Capacitor had a previous charge error. But is OK now\n\n"};

// Bit 5 means no capacitor, so an error needs it clear. Progress 0x40 tells the error and sets the
// flag, a following 0x04 tells the previous error once, and a following 0x10 tells the recovery
// and clears the flag. With 0x14 there is no recovery yet, as bit 2 must have gone first.
void charge_errors(u8 progress, const ChargeErrorTexts& t) {
  u8* f = fbwc_flash_data;
  if ((progress & 0x60) == 0x40) {
    if (!f[FBWC_CHARGE_ERROR]) {
      if (t.alert)
        sob_alert("%s", t.error);
      else
        UART_Print("%s", t.error);
    }
    f[FBWC_CHARGE_ERROR] = 1;
    // Lets the previous-error text be told again after this new error.
    f[FBWC_PREV_CHARGE_ERROR] &= static_cast<u8>(~1);
  } else if ((progress & 0x24) == 0x04 && !(f[FBWC_PREV_CHARGE_ERROR] & 1)) {
    UART_Print("%s", t.previous);
    f[FBWC_PREV_CHARGE_ERROR] |= 1;
    // Set even if the live error was not seen, so that the recovery branch can still report the
    // end.
    f[FBWC_CHARGE_ERROR] = 1;
  } else if ((progress & 0x74) == 0x10 && f[FBWC_CHARGE_ERROR]) {
    UART_Print("%s", t.ok_now);
    f[FBWC_CHARGE_ERROR] = 0;
  }
}

// `st` arrives holding the last kept status, so fields not written here keep their earlier values.
// `rc` is written only when the registers cannot be read.
void fbwc_status(hal_batt_status* st, u32* rc) {
  u8* f = fbwc_flash_data;
  if (f[FBWC_CACHING_UNSAFE] && (f[FBWC_CONTROLLER_STATE] & 1)) return;
  u8 r[3];
  if (!fbwc_read(0, r, 3)) {
    if (f[FBWC_CAPACITOR_PRESENT])
      sob_alert("FAILED: FBWC - Error Reading Health Status registers. Super-cap last state: present\n");
    else
      sob_alert(" FAILED: FBWC - Error Reading Health Status registers.\n");
    UART_Print("         Due to being unable to read status registers, the safe for caching will be set to FALSE.\n");
    st->good = 0;
    // Bit 0 together with the caching-unsafe flag stops further polling: later status calls return
    // 1 with the kept status.
    f[FBWC_CONTROLLER_STATE] |= 1;
    f[FBWC_CACHING_UNSAFE] = 1;
    *rc = 1;
    return;
  }
  if (r[2] & 0x20) {
    // The old presence flag is tested before it is cleared, so a disconnection is told once.
    if (f[FBWC_CAPACITOR_PRESENT]) UART_Print("  FBWC - Super-cap has been disconnected.\n");
    st->good = 0;
    f[FBWC_CAPACITOR_PRESENT] = 0;
  } else {
    st->good = 1;
    f[FBWC_CAPACITOR_PRESENT] = 1;
  }
  st->safe_to_cache = !(r[2] & 0x20) && !(r[0] & 0x10);
  // Packs the three registers with register 0 lowest: 0x01, 0x00, 0x10 become 0x100001.
  st->present = static_cast<u32>(r[0]) | static_cast<u32>(r[1]) << 8 | static_cast<u32>(r[2]) << 16;
  // The FCD, BDTF and BRN conditions are left to bring-up. The unsafe flag is part of the test and
  // is set below, so the message does not repeat.
  if ((r[0] & 0x07) != FBWC_STATE_IDLE && !(r[0] & (FBWC_FCD | FBWC_BDTF | FBWC_BRN)) && !f[FBWC_CACHING_UNSAFE]) {
    UART_Print("  FBWC - Write cache non-idle\n");
    UART_Print("  FBWC - State [2:0] 0x%X\n\n", r[0] & 0x07);
    f[FBWC_CACHING_UNSAFE] = 1;
  }
  // The erase after a restore or a brown-out.
  if (f[FBWC_ERASE_STATE] == 2) {
    hal_fbwc_flash_status fs;
    HAL_API_FBWC_Flash_GetStatus(&fs);
    // Only status 1 completes the erase. Statuses 2, 8, 16 and unknown values leave the state at
    // 2, so the next check polls again, while a failure moves it to 4, which is neither polled nor
    // restarted.
    switch (fs.erase_status) {
      case 1:
        f[FBWC_ERASE_STATE] = 16;
        UART_Print("FBWC - Flash memory erase has completed.\n");
        // Preservation is enabled only once the erase-needed bit is cleared; otherwise
        // clear_erase_bit has already replaced state 16 with 8.
        if (clear_erase_bit()) {
          fbwcflsh_enable_preservation();
          f[FBWC_ERASE_STATE] = 0;
        }
        break;
      case 2:
      case 16:
        break;
      case 4:
        f[FBWC_CACHING_UNSAFE] = 1;
        f[FBWC_ERASE_STATE] = 4;
        sob_alert("FAILED: FBWC - Flash memory erase failed.\n");
        break;
      case 8:
        UART_Print("FBWC - Flash memory erase verifcation completed.\n");
        break;
      case 32:
        f[FBWC_CACHING_UNSAFE] = 1;
        f[FBWC_ERASE_STATE] = 4;
        sob_alert("FAILED: FBWC - Flash memory erase verification failed.\n");
        break;
      default:
        UART_Print("FBWC - Flash memory erase status value 0x%X not supported.\n", fs.erase_status);
        break;
    }
  } else if (f[FBWC_ERASE_STATE] == 0 && f[FBWC_RESTORE_KIND] == 0 && !fbwcflsh_brnout_restore &&
             !(f[FBWC_FLAGS] & 0x08) && !(f[FBWC_FAILURES] & 0x08) && fbwcflsh_check_flash_memory_erase_needed()) {
    // Reached only with no restore pending. Bring-up sets 0x08 in FBWC_FLAGS after a failed backup
    // or restore, which keeps this erase from starting by itself.
    UART_Print("FBWC - Re-starting flash memory erase.\n");
    fbwcflsh_flash_memory_erase_and_enable_preservation();
  }
  // Charge errors.
  charge_errors(r[2], kSuperCapTexts);
  // Bring-up stores the ROM status with bit 2 removed, so this acts only if the bit has been set
  // since. Clearing the interrupt flag first keeps the call from repeating on every check.
  if ((f[FBWC_ROM_FLASH_STATUS] & 0x04) && f[FBWC_PIC_INTERRUPT]) {
    f[FBWC_PIC_INTERRUPT] = 0;
    HAL_API_FBWC_Flash_PIC_InterruptControl(1);
  }
}

// The second module kind: a capacitor watched through the memory ASIC's
// registers (progress, control and status 1 and 2, its interrupt source).
// Each read failure and each condition is told once until it clears, as
// the status is refreshed on every battery check.
struct SecondKindSeen {
  // Indexed in the order of the `reads` table in second_kind_status.
  bool read_failed[4];
  bool interrupt_source;
  bool non_idle;
};
SecondKindSeen second_seen;

void second_kind_status(hal_batt_status* st) {
  u8* f = fbwc_flash_data;
  // While held, the caller gets the last kept status unchanged.
  if (f[FBWC_SECOND_KIND_HOLD] & 1) return;
  u8 progress = 0, cs2 = 0, cs1 = 0, source = 0;
  struct Read {
    u32 reg;
    u8* out;
    const char* failed;
  };
  // The progress register must stay first, as the loop treats index 0 as the one that tells
  // capacitor presence.
  const Read reads[] = {
      {2, &progress, "HAL_API_Batt_GetStatus: Error reading Lumora progress register\n"},
      {1, &cs2, "HAL_API_Batt_GetStatus: Error reading control status 2 register\n"},
      {0, &cs1, "HAL_API_Batt_GetStatus: Error reading control status 1 register\n"},
      {FBWC_REG_ASIC_INT_SOURCE, &source, "HAL_API_Batt_GetStatus: Error reading asic int src register\n"},
  };
  bool all_read = true;
  // A failed read does not end the loop, so each register's told-once flag follows its own result.
  for (u32 i = 0; i < 4; ++i) {
    if (fbwc_read(reads[i].reg, reads[i].out, 1)) {
      second_seen.read_failed[i] = false;
      continue;
    }
    all_read = false;
    if (i == 0 && f[FBWC_CAPACITOR_PRESENT]) {
      // The progress register tells whether the capacitor is there.
      UART_Print(" HAL_API_Batt_GetStatus: Error Reading Progress register. Capacitor last state: present\n");
      UART_Print("  Due to being unable to read present state, Capacitor will be set to not present\n");
      f[FBWC_CAPACITOR_PRESENT] = 0;
    }
    if (!second_seen.read_failed[i]) UART_Print("%s", reads[i].failed);
    second_seen.read_failed[i] = true;
    f[FBWC_CACHING_UNSAFE] = 1;
  }
  if (!all_read) {
    st->good = 0;
    st->safe_to_cache = 0;
    return;
  }
  st->good = (progress & 0x20) ? 0 : 1;
  st->safe_to_cache = !(progress & 0x20) && !(cs2 & 0x40);
  f[FBWC_CAPACITOR_PRESENT] = (progress & 0x20) ? 0 : 1;
  // Like the first kind's word, with the interrupt source in the top byte: cs1 0x01, cs2 0x00,
  // progress 0x10 and source 0x02 give 0x02100001.
  st->present = static_cast<u32>(cs1) | static_cast<u32>(cs2) << 8 | static_cast<u32>(progress) << 16 |
                static_cast<u32>(source) << 24;
  if (source) {
    if (!second_seen.interrupt_source) {
      UART_Print("  Lumora-- Write Cache Disabled: non-zero ASIC Int Source\n\n");
      display_lumora_critical_reg();
    }
    second_seen.interrupt_source = true;
    // Set on every check with a non-zero source; only the message and the register print are
    // limited to the first.
    f[FBWC_CACHING_UNSAFE] = 1;
  } else {
    second_seen.interrupt_source = false;
  }
  // Unlike in fbwc_status, a non-idle state is only reported here and does not set the unsafe
  // flag.
  if ((cs1 & 0x07) != FBWC_STATE_IDLE) {
    if (!second_seen.non_idle) {
      UART_Print("  Lumora-- Write cache non-idle\n");
      UART_Print("  Lumora-- State [2:0] 0x%X\n\n", cs1 & 0x07);
    }
    second_seen.non_idle = true;
  } else {
    second_seen.non_idle = false;
  }
  // The flash erase, from the erase control register (firmware 40 on, as
  // the bring-up or the last programming found it): bit 1 complete, bit 2
  // needed.
  if (f[FBWC_PIC_VERSION] >= 40) {
    u8 erase = 0;
    if (fbwc_read(FBWC_REG_ERASE, &erase, 1)) {
      if (f[FBWC_ERASE_STATE] == 2 && (erase & 0x02)) {
        UART_Print("Lumora: Flash memory erase has completed.\n");
        // The erase-needed bit goes with it, or the next status would
        // start the erase again, and again.
        if (clear_erase_bit()) f[FBWC_ERASE_STATE] = 0;
      } else if (f[FBWC_ERASE_STATE] == 0 && (erase & 0x04) && f[FBWC_RESTORE_KIND] == 0 &&
                 !fbwcflsh_brnout_restore && !(f[FBWC_FLAGS] & 0x08) && !(f[FBWC_FAILURES] & 0x08)) {
        UART_Print("Lumora: Re-starting flash memory erase.\n");
        if (HAL_API_FBWC_Flash_StartErase() == 0) {
          f[FBWC_ERASE_STATE] = 2;
        } else {
          // This bit is part of the restart condition above, so a start that failed is not tried
          // again on each check.
          f[FBWC_FAILURES] |= 0x08;
        }
      }
    }
  }
  charge_errors(progress, kCapacitorTexts);
}

// The caller passes a zeroed status, which the per-battery bits below rely on. An unknown type is
// reported and then handled as legacy.
void legacy_status(u32 type, hal_batt_status* st) {
  if (type != 0 && type != HAL_BATT_LEGACY) UART_Print("HAL_API_Batt_GetStatus: Unknown battery type 0x%X\n", type);
  u32 inputs = HAL_API_GPIO_Read(3) & 0x07;
  HAL_battery_count = 0;
  bool any_interrupt = false;
  for (u32 b = 0; b < 3; ++b) {
    battery_record& bd = battery_data[b];
    // A low input drops the battery, but a high one does not bring it back: inputs 0x05 clear
    // battery index 1 and leave 0 and 2 as they were.
    if (!(inputs & (1u << b))) bd.present = 0;
    if (!bd.present) continue;
    ++HAL_battery_count;
    st->present |= 1u << b;
    // The battery is read only if its last kept register 4 has bit 0 set or pic_int_broke is set;
    // otherwise the kept registers serve again.
    if (batt_min_good && !batt_status_broke && (pic_int_broke || (bd.regs[4] & 1))) {
      u8 regs[8];
      bool ok = false;
      for (u32 tries = 3; tries-- > 0;) {
        int n = HAL_API_I2C_Read(bd.device, regs, 0, sizeof regs);
        // A try counts only if all 8 bytes came and register 0 repeats the device number with bit
        // 0 cleared, so device 0x35 must answer 0x34. There are three tries.
        if (n == static_cast<int>(sizeof regs) && regs[0] == (bd.device & 0xFE)) {
          ok = true;
          break;
        }
        UART_Print("Battery %u PIC Read Failed, RetryCntDwn=%u, BytesRead=%u\n", b, tries, n < 0 ? 0u : static_cast<u32>(n));
      }
      if (!ok) {
        bd.failed = 1;
        continue;
      }
      // Copied only after an accepted read, so a failed one leaves the last good values in place.
      vmk_Memcpy(bd.regs, regs, sizeof regs);
      any_interrupt = any_interrupt || (regs[4] & 1);
      // Two zero bytes go to registers 4 and 5 to clear the interrupt. The values read before are
      // already kept.
      u8 clear[2] = {0, 0};
      if (HAL_API_I2C_Write(bd.device, clear, 4, 2) != 2)
        UART_Print("Battery %u PIC Write failed on interrupt clear operation\n", b);
      // The two NVRAM bits are merged for the printed line only; the status returns register 3 as
      // read.
      u8 x = regs[3];
      if (cache_nvram_contents[103] & 0x04) x |= 0x10;
      if (cache_nvram_contents[103] & 0x08) x |= 0x08;
      // Register 6 scales to 7500 mV at 255, so 136 prints as 4000 mV.
      UART_Print("Battery %u Status: %s, %3u%%, %4u mV, stat=0x%02X, xstat=0x%02X\n", b + 1, batt_stat_str(regs[2]),
                 regs[7], regs[6] * 7500u / 255u, regs[2], x);
    }
    st->extended[b] = bd.regs[3];
    if (bd.regs[2] & 0x80) st->charged |= 1u << b;
    if (bd.failed || (bd.regs[2] & 0x0C)) st->failed |= 1u << b;
  }
  if (batt_min_good && !batt_status_broke && !any_interrupt && HAL_battery_count && !pic_int_broke)
    UART_Print("PIC interrupt line stuck LOW or a spurious interrupt\n");
  st->safe_to_cache = HAL_API_GPIO_Read(2);
  // Counts the batteries present, whatever their charge or failure bits say.
  st->good = HAL_battery_count >= batt_min_good;
}

}  // namespace

// Gives 1 for both flash-backed kinds, and 0 for legacy or before bring-up has set the kind.
u32 get_battery_type(void) {
  return fbwc_flash_data[FBWC_MODULE_KIND] == 1 || fbwc_flash_data[FBWC_MODULE_KIND] == 2 ? 1 : 0;
}

// A result of 1 covers a legacy module as well as a PIC that is stuck or silent, and `type` tells
// these apart. An unknown memory size returns 0 with `type` and `min_good` both 0.
u32 HAL_API_Batt_Init(u32* type, u32* left_on, u32* min_good) {
  u8* f = fbwc_flash_data;
  *left_on = 0;
  *type = 0;
  u32 broken = 0;
  u32 mib = get_DIMM_size();
  switch (mib) {
    case 64: case 128: case 256: case 512: case 1024: case 2048:
      *min_good = 1;
      break;
    default:
      UART_Print("Unknown memory size.. cache_size_MiB=%u\n", mib);
      *min_good = 0;
      break;
  }
  batt_min_good = *min_good;
  load_cache_nvram();
  battery_count = 0;
  if (!*min_good) return 0;

  // Flash-backed: the option ROM says so, or the SPD's signature.
  hal_fbwc_flash_status fs;
  HAL_API_FBWC_Flash_GetStatus(&fs);
  bool flash = (fs.flash_status & 1) != 0;
  if (!flash) {
    // The SPD is asked only when the ROM status does not already say flash-backed. A failed read
    // or another signature leads to the legacy type.
    u8 sig = 0;
    if (I2C_Read(I2C_SPD, &sig, 96, 1) != 1)
      sob_alert("FAILED: HAL_API_Batt_Init - I2C read of SPD signature.\n");
    else if (sig == 106 || sig == 107)
      flash = true;
    else
      UART_Print("The SPD signature is 0x%X\n", sig);
  }
  if (!flash) {
    *type = HAL_BATT_LEGACY;
    return 1;
  }
  // Set before the PIC is checked, so that after a failure there the status call still takes the
  // flash-backed path and finds the stop flags.
  f[FBWC_MODULE_KIND] = 2;
  f[FBWC_ROM_FLASH_STATUS] = static_cast<u8>(fs.flash_status & ~4u);
  if (fs.flash_status & 0x100) f[FBWC_CACHING_UNSAFE] = 1;

  *type = HAL_BATT_FLASH_BACKED;
  UART_Print("\nCache module detected\n");
  if (!fbwcflsh_verify_pic_loaded_image()) {
    f[FBWC_CACHING_UNSAFE] = 1;
    // Bit 0 of this value is what stops the status calls from reading the registers.
    f[FBWC_CONTROLLER_STATE] = 3;
    sob_alert("FAILED: FBWC - PIC device stuck in bootloader.\n");
    return 1;
  }
  u8 r[3];
  if (!fbwc_read(0, r, 3)) {
    broken = 1;
    f[FBWC_CACHING_UNSAFE] = 1;
    f[FBWC_CONTROLLER_STATE] = 1;
    sob_alert("FAILED: FBWC - PIC device not responding.\n");
    return broken;
  }
  f[FBWC_CAPACITOR_PRESENT] = (r[2] & 0x20) ? 0 : 1;
  u32 restore = 0;
  // The order of the cases matters. Bit 6 is judged before FCD, and bit 3 splits it: 0x40 is a
  // failed backup, 0x48 a brown-out. This first case needs bits 3, 6 and 7 all clear.
  if ((f[FBWC_FLAGS] & 0x30) == 0x30 && !(r[0] & 0xC8)) {
    fbwcflsh_check_blackout_using_hal_api_status(&restore);
    if (restore) *left_on = 1;
  } else if ((r[0] & 0x48) == 0x40) {
    // If the flash memory is present and its error can be cleared, the backup bit is cleared too
    // and no failure is recorded.
    if (fbwcflsh_flash_memory_present() && fbwcflsh_clear_error_flash_mem_present()) {
      fbwc_write_byte(FBWC_REG_CLEAR_BDTF, 1);
    } else {
      sob_alert("  FAILED: FBWC -- Backup Fail: Found BDtF set\n");
      fbwcflsh_display_fbwc_status(4, fs.backup_status ? fs.backup_status : 255);
      fbwcflsh_display_all_regs();
      f[FBWC_FLAGS] |= 0x08;
      f[FBWC_BACKUP_FAILED] = 1;
      fbwcflsh_if_flash_not_present_set_flag();
    }
  } else if ((r[0] & 0x48) == 0x48) {
    UART_Print("FBWC -- Brown Out: Found BRN set\n");
    fbwcflsh_display_critical_reg();
    fbwcflsh_display_counters_reg(2);
    f[FBWC_RESTORE_KIND] = 2;
    // Neither status function acts on erase state 1; they poll in state 2 and restart from 0.
    f[FBWC_ERASE_STATE] = 1;
    *left_on = 1;
  } else if (r[0] & FBWC_FCD) {
    // A restore time of 0 or 0xFFFFFFFF marks a restore that failed; any other value, such as
    // 0x1A, counts as done.
    if (fs.restore_time != 0 && fs.restore_time != 0xFFFFFFFFu) {
      UART_Print("  FBWC -- Restore FCD bit set\n");
      UART_Print("  FBWC -- Restore Time =  0x%X\n", fs.restore_time);
      fbwcflsh_display_fbwc_status(8, fs.restore_status);
      fbwcflsh_display_critical_reg();
      fbwcflsh_display_counters_reg(1);
      *left_on = 1;
      f[FBWC_RESTORE_KIND] = 1;
      f[FBWC_ERASE_STATE] = 1;
      if (!f[FBWC_CAPACITOR_PRESENT]) f[FBWC_FLAGS] |= 0x04;
    } else {
      if (fs.restore_time == 0xFFFFFFFFu) {
        sob_alert("  FAILED: FBWC -- Restore Fail: Timeout\n");
      } else {
        sob_alert("  FAILED: FBWC -- Restore Fail: Found FCD set and Restore Time at 0x0\n");
        UART_Print(fs.restore_status ? "      FBWC - The restore operation started but was aborted.\n"
                                     : "      FBWC - The restore operation did not start.\n");
      }
      fbwcflsh_display_all_regs();
      f[FBWC_FLAGS] |= 0x08;
      f[FBWC_RESTORE_FAILED] = 1;
      fbwcflsh_if_flash_not_present_set_flag();
      // Written after the register print above, so that the print shows the registers as they were
      // found.
      fbwc_write_byte(0, FBWC_FCD);
    }
  } else if (r[0] & 0x20) {
    // Bit 5 alone brings only a register print; no flag is set and left_on stays 0.
    fbwcflsh_display_all_regs();
  }
  fbwcflsh_display_status();
  // Tests the ROM status as read, since the stored copy has had this bit removed.
  if ((fs.flash_status & 0x04) && f[FBWC_PIC_INTERRUPT]) {
    f[FBWC_PIC_INTERRUPT] = 0;
    HAL_API_FBWC_Flash_PIC_InterruptControl(1);
  }
  return broken;
}

u32 HAL_API_Batt_GetStatus(u32 type, hal_batt_status* status) {
  // Returns 0 without writing `status`, so the caller's structure keeps what it held.
  if (!fenwick_reg[0]) {
    UART_Print("Exiting HAL_API_Batt_GetStatus because cache module not up yet\n");
    return 0;
  }
  // No register is read in this state; the caller gets the last kept status, or 1 with `status`
  // untouched if there is none yet.
  if (OS_interrupt_status_get() == 0) {
    if (!status_kept) {
      UART_Print("BUG! No batt status available yet!\n");
      return 1;
    }
    *status = buffered_hal_batt_status;
    return 0;
  }
  hal_batt_status st{};
  u32 rc = 0;
  if (type == HAL_BATT_FLASH_BACKED && fbwc_flash_data[FBWC_MODULE_KIND] == 2) {
    if (fbwc_flash_data[FBWC_CACHING_UNSAFE] && (fbwc_flash_data[FBWC_CONTROLLER_STATE] & 1)) {
      // A controller that stopped answering is not asked again.
      *status = buffered_hal_batt_status;
      return 1;
    }
    // Starting from the kept status preserves the fields the flash-backed readers do not write.
    st = buffered_hal_batt_status;
    fbwc_status(&st, &rc);
  } else if (type == HAL_BATT_FLASH_BACKED) {
    st = buffered_hal_batt_status;
    second_kind_status(&st);
  } else {
    legacy_status(type, &st);
  }
  // Kept even when the read failed, so the calls that are later answered from the buffer also
  // report good as 0.
  keep(&st);
  *status = st;
  return rc;
}
