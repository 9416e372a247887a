// The console's "set" command: reads and changes fields of the controller
// block (saved to the drives), bytes of the local NVRAM image (written back
// to the device), firmware variables and the first drive adapter's phys.
#include <cstring>

#include "bmic/unsaved_setting.h"
#include "cli/cli.h"
#include "cli/cli_commands.h"
#include "cli/console_settings.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_queue.h"
#include "resource/dump.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_save.h"
#include "ris/vol_state.h"
#include "raid/reset_recovery.h"
#include "tasks/io_path.h"

// Carries out one "set" line. cli_set() finds the keyword's index in set_args, turns down surplus
// words by set_forms and hands the index and words to a handler. Handlers parse their numbers
// first and give up when cli_number_refused is set, so a bad number changes nothing. Fields of the
// controller block, the volumes and the NVRAM image are changed under the global lock, which is
// released before save_ris() or the NVRAM write runs. Several handlers end by printing the stored
// value, which is also what a line without a value gets.
u8 verbose_drive_failure;
// These starting counts are repeated as literals in send_cdb()'s "reset" branch; change both
// places together.
u8 cli_send_cdb_drv_r5_count = 24;
u8 cli_send_cdb_drv_r6_count = 24;
extern u32 ssd_usage_check_time;

namespace {

constexpr const char* kSource = "cli/cli_set";
constexpr u32 kSetArgs = 30;
// A keyword's position here is its set_arg value and its row in set_forms, so the three lists must
// keep the same order. "expand_priority" is entry 2, EXPAND_PRIORITY is 2, and row 2 holds its
// limit of three words.
const char* const set_args[kSetArgs] = {
    "diags_options", "rebuild_priority", "expand_priority", "drive_cfg_flags", "cache_cfg_flags",
    "more_cache_cfg_flags", "misc_cfg_flags", "more_cfg_flags", "nvram_flags", "more_nvram_flags",
    "hba_mode", "unmask_mode", "watch_addr", "dev_ctl_reg", "tlb_entry",
    "pri_boot_vol_id", "sec_boot_vol_id", "bios_flags", "ram_drive", "max_drive_queue_depth",
    "lf_debug_enabled", "global", "trace_mask", "temperature", "phy_enable",
    "storage_blade_temp", "verbose_failure", "gas_gauge_timer", "send_cdb", "cache_range",
};
// Values come from position alone. Inserting a keyword in the middle without doing the same in
// set_args and set_forms would send typed words to the wrong handler.
enum set_arg : u32 {
  DIAGS_OPTIONS, REBUILD_PRIORITY, EXPAND_PRIORITY, DRIVE_CFG_FLAGS, CACHE_CFG_FLAGS,
  MORE_CACHE_CFG_FLAGS, MISC_CFG_FLAGS, MORE_CFG_FLAGS, NVRAM_FLAGS, MORE_NVRAM_FLAGS,
  HBA_MODE, UNMASK_MODE, WATCH_ADDR, DEV_CTL_REG, TLB_ENTRY,
  PRI_BOOT_VOL_ID, SEC_BOOT_VOL_ID, BIOS_FLAGS, RAM_DRIVE, MAX_DRIVE_QUEUE_DEPTH,
  LF_DEBUG_ENABLED, GLOBAL, TRACE_MASK, TEMPERATURE, PHY_ENABLE,
  STORAGE_BLADE_TEMP, VERBOSE_FAILURE, GAS_GAUGE_TIMER, SEND_CDB, CACHE_RANGE,
};

// kHbaModeBits is the two other bits together (0x04 | 0x08 = 0x0C), so switching HBA mode moves
// the unmask bit with it, while unmask_mode touches 0x04 alone.
constexpr u32 kHbaModeBits = 0x0C, kUnmaskBit = 0x04, kHbaBit = 0x08;
constexpr u32 kDefaultGasGaugeMinutes = 30;
// This is 100 ticks a second over 60 seconds.
constexpr u32 kTicksPerMinute = 6000;
constexpr u16 kPhyOff = 0x1000, kPhyOn = 0x2000;

// The widest value each plain field takes; a wider one is refused.
u64 field_max(u32 arg) {
  // The limit goes to aton_max(), so 0x1FF typed for cache_cfg_flags is refused instead of being
  // cut to 0xFF by the cast that stores it. A new 32-bit field needs a case here, or it takes no
  // more than 255.
  switch (arg) {
    case DIAGS_OPTIONS:
    case MORE_CACHE_CFG_FLAGS:
    case MORE_CFG_FLAGS:
    case MORE_NVRAM_FLAGS: return 0xFFFFFFFFu;
    default: return 0xFFu;
  }
}

// The usages of the keywords' forms; a refused line prints its form's.
void value_usage(char** words) { UART_Print("  Usage:  %s %s [value]\n", words[0], words[1]); }
void mode_usage(char** words) { UART_Print("  Usage:  %s %s [off | on]\n", words[0], words[1]); }
void boot_id_usage(char** words) {
  UART_Print("  Usage:  %s %s <vol_unique_id>\n         (vol_unique_id must be 32 hex digits, try 'show vol_ids' first)\n",
             words[0], words[1]);
}
void bios_flags_usage(char** words) { UART_Print("  Usage:  %s %s <volume_number> <value>\n", words[0], words[1]); }
void global_usage(char** words) { UART_Print("  Usage:  %s %s <variable_name> [value]\n", words[0], words[1]); }
void phy_usage(char** words) {
  UART_Print("  Usage:  %s %s mask=[value]\n", words[0], words[1]);
  UART_Print("  Usage:  %s %s phy=[phy] enable=[0/1]\n", words[0], words[1]);
}
void gas_gauge_usage(char** words) {
  UART_Print("  Usage:  %s %s [# minutes, 0 for default]\n", words[0], words[1]);
}
void send_cdb_usage(char** words) {
  UART_Print("  Usage:  %s %s [r5 | r6 | reset] [# of drives]\n", words[0], words[1]);
}

// The most words a line of each keyword takes ("set" and the keyword
// included) and the usage its refusal prints; keywords that act on no word
// after them take any (most 0).
struct set_form {
  // The count includes "set" and the keyword, so 3 allows one value and 4 allows two.
  u8 most;
  void (*usage)(char** words);
};
// A row with a limit above 0 must also have a usage function, because cli_set() calls it without a
// null test.
const set_form set_forms[kSetArgs] = {
    {3, value_usage},     {3, value_usage},      {3, value_usage},   {3, value_usage},    {3, value_usage},
    {3, value_usage},     {3, value_usage},      {3, value_usage},   {3, value_usage},    {3, value_usage},
    {3, mode_usage},      {3, mode_usage},       {0, nullptr},       {0, nullptr},        {0, nullptr},
    {3, boot_id_usage},   {3, boot_id_usage},    {4, bios_flags_usage}, {0, nullptr},     {3, value_usage},
    {0, nullptr},         {4, global_usage},     {0, nullptr},       {0, nullptr},        {4, phy_usage},
    {0, nullptr},         {3, value_usage},      {3, gas_gauge_usage}, {4, send_cdb_usage}, {0, nullptr},
};

// Writes the local image back to its device (the caller changed it under the
// global lock and released the lock).
void write_local_nvram() { I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents); }

// One of the controller block's plain fields; refused ones say so first.
void controller_field(u32 arg, int count, char** words) {
  // These five fields are turned away in lock-up or a forced line even when the line would just
  // show them. The two priorities and the values kept in NVRAM do not pass through this check.
  if ((arg == DRIVE_CFG_FLAGS || arg == CACHE_CFG_FLAGS || arg == MORE_CACHE_CFG_FLAGS || arg == MISC_CFG_FLAGS ||
       arg == MORE_CFG_FLAGS) &&
      cli_check_invalid_mode())
    return;
  // Before a configuration exists there is no controller block to read or change, so the line ends
  // without output.
  if (!global_ris) return;
  ris_controller& c = global_ris->ctlr;
  if (count > 2) {
    // Parsing comes before the lock and before any store, so a refused number leaves the block as
    // it was.
    u64 v = aton_max(words[2], field_max(arg));
    if (cli_number_refused) {
      value_usage(words);
      return;
    }
    // Asked before the store: a value that cannot be saved must not stay in memory as if it had
    // been.
    if (setting_cannot_be_saved("set")) return;
    {
      // The inner block ends the guard's life before save_ris() is called, so the save runs
      // without the global lock held here.
      OS_global_lock_guard g;
      switch (arg) {
        case REBUILD_PRIORITY: c.rp = static_cast<u8>(v); break;
        case EXPAND_PRIORITY: c.xp = static_cast<u8>(v); break;
        case DRIVE_CFG_FLAGS: c.drive_cfg_flags = static_cast<u8>(v); break;
        case CACHE_CFG_FLAGS: c.cache_cfg_flags = static_cast<u8>(v); break;
        case MORE_CACHE_CFG_FLAGS: c.mccf = static_cast<u32>(v); break;
        case MISC_CFG_FLAGS: c.mscf = static_cast<u8>(v); break;
        case MORE_CFG_FLAGS: c.mocf = static_cast<u32>(v); break;
        default: break;
      }
    }
    save_ris();
    // The drives are reconfigured after the new flags are in the controller block, and just for
    // this field; the others need no step beyond the save.
    if (arg == DRIVE_CFG_FLAGS) configure_drive_cache(ALL_DRIVES, nullptr, nullptr);
  }
  // The value is read back from the block, so after a change the line shows what was stored, not
  // what was typed.
  switch (arg) {
    case REBUILD_PRIORITY: UART_Print("   rebuild_priority=%u\n", c.rp); break;
    case EXPAND_PRIORITY: UART_Print("   expand_priority=%u\n", c.xp); break;
    case DRIVE_CFG_FLAGS: UART_Print("   drive_cfg_flags=0x%02X\n", c.drive_cfg_flags); break;
    case CACHE_CFG_FLAGS: UART_Print("   %s = 0x%02X\n", words[1], c.cache_cfg_flags); break;
    case MORE_CACHE_CFG_FLAGS: UART_Print("   %s = 0x%08X\n", words[1], c.mccf); break;
    case MISC_CFG_FLAGS: UART_Print("   misc_cfg_flags=0x%02X\n", c.mscf); break;
    case MORE_CFG_FLAGS: UART_Print("   more_cfg_flags=0x%02X\n", c.mocf); break;
    default: break;
  }
}

// Shows or changes one of the two NVRAM flag fields. The change is made in the local image first,
// then the whole image goes to the device; no controller configuration is needed for it.
void nvram_field(u32 arg, int count, char** words) {
  local_nvram_map* m = local_nvram_fields();
  if (count > 2) {
    u64 v = aton_max(words[2], field_max(arg));
    if (cli_number_refused) {
      value_usage(words);
      return;
    }
    {
      OS_global_lock_guard g;
      if (arg == NVRAM_FLAGS) {
        m->nvram_flags = static_cast<u8>(v);
      } else {
        u32 w = static_cast<u32>(v);
        // The field is a byte array, so the 32-bit value is copied in bytewise, which needs no
        // alignment.
        std::memcpy(m->more_nvram_flags, &w, 4);
      }
    }
    // The guard's block has closed by now, as write_local_nvram() expects.
    write_local_nvram();
  }
  if (arg == NVRAM_FLAGS)
    UART_Print("   nvram_flags=0x%02X\n", m->nvram_flags);
  else
    UART_Print("   more_nvram_flags=0x%08X\n", get_le32(m->more_nvram_flags));
}

// Serves both hba_mode and unmask_mode, which differ in their mask and texts. A missing or wrong
// word prints the syntax message and still goes on to report the present mode.
void mode_setting(u32 arg, int count, char** words) {
  const bool hba = arg == HBA_MODE;
  local_nvram_map* m = local_nvram_fields();
  const u32 mask = hba ? kHbaModeBits : kUnmaskBit;
  // 255 stands for "no word typed"; it is neither 0 nor 1, so it takes the same branch as an
  // unknown word.
  u32 on = count > 2 ? cli_arg_to_keyword_num(words[2]) : 255;
  bool changed = false;
  if (on != 0 && on != 1) {
    UART_Print(hba ? "%s(%u) SYNTAX ERROR: USAGE-> set hba_mode [off | on]\n"
                   : "%s(%u) SYNTAX ERROR: USAGE-> set unmask_mode [off | on]\n",
               kSource, static_cast<u32>(__LINE__));
  } else {
    OS_global_lock_guard g;
    u8 old = m->nvram_flags;
    // With flags 0x01, "set hba_mode on" gives 0x01 | 0x0C = 0x0D, and "off" then gives 0x0D &
    // ~0x0C = 0x01. The other flag bits keep their values.
    u8 now = static_cast<u8>(on ? old | mask : old & ~mask);
    // Comparing old and new avoids a device write when the mode already stands as asked.
    changed = now != old;
    m->nvram_flags = now;
  }
  if (changed) {
    write_local_nvram();
    UART_Print(hba ? " Dumb HBA mode setting will take effect after a controller reset.\n"
                   : " Unmask Unconfigured Drives mode setting will take effect after a controller reset.\n");
  } else if (count > 2) {
    // Reached for a valid word that changed nothing and for a word that was not understood, but
    // not when no word was typed.
    UART_Print(hba ? " Dumb HBA mode unchanged.\n" : " Unmask Unconfigured Drives mode unchanged.\n");
  }
  if (hba)
    UART_Print(" Dumb HBA mode is now %s.\n",
               (m->nvram_flags & kHbaBit) ? "ON (unconfigured drives also unmasked)" : "OFF");
  else
    UART_Print(" Unmask Unconfigured Drives mode is now %s.\n", (m->nvram_flags & kUnmaskBit) ? "ON" : "OFF");
}

void boot_vol_id(u32 arg, int count, char** words, int* lengths) {
  // Every pair of characters is a byte; one that is not two hexadecimal
  // digits leaves the id as it was ("0h" would read as one digit).
  u8 typed[16] = {};
  // The length has to be checked before the loop, which reads 32 characters of the word. The id is
  // built in typed[], so the image is untouched until all 16 bytes are known to be good.
  if (count == 3 && lengths[2] == 32) {
    for (u32 i = 0; i < 16; ++i) {
      // Pair i covers characters 2i and 2i+1: an id that starts "0A1B" gives typed[0] = 0x0A and
      // typed[1] = 0x1B.
      char pair[3] = {words[2][2 * i], words[2][2 * i + 1], 0};
      if (pair[1] == 'h') {
        UART_Print("(hex value '%s' treated as 0)\n", pair);
        // Raises the same flag that the number parsers use, so one test after the loop covers both
        // kinds of bad pair.
        cli_number_refused = 1;
      } else {
        typed[i] = static_cast<u8>(atoh(pair));
      }
    }
  }
  // lengths[2] is looked at after count is known to be 3, since a shorter line has no such word.
  if (count != 3 || lengths[2] != 32 || cli_number_refused) {
    boot_id_usage(words);
    return;
  }
  local_nvram_map* m = local_nvram_fields();
  // Points into the local NVRAM image, so the copy below changes the image that
  // write_local_nvram() sends.
  u8* id = arg == PRI_BOOT_VOL_ID ? m->primary_boot_unit_id : m->secondary_boot_unit_id;
  {
    OS_global_lock_guard g;
    vmk_Memcpy(id, typed, sizeof typed);
  }
  write_local_nvram();
  UART_Print(arg == PRI_BOOT_VOL_ID ? " Primary boot LUN unique_ID   = " : " Secondary boot LUN unique_ID = ");
  // Printed from the image after the write, as two digits a byte, the same form the command
  // accepts.
  for (u32 i = 0; i < 16; ++i) UART_Print("%02X", id[i]);
  UART_Print("\n");
}

void bios_flags(int count, char** words) {
  if (cli_check_invalid_mode()) return;
  if (!global_ris) return;
  u32 unit = 0;
  u8 v = 0;
  // Both numbers are parsed before the usage test, so one check of cli_number_refused covers the
  // volume and the value.
  if (count >= 3) unit = static_cast<u32>(aton_max(words[2], 0xFF));
  if (count > 3) v = static_cast<u8>(aton_max(words[3], 0xFF));
  if (count < 3 || cli_number_refused) {
    bios_flags_usage(words);
    return;
  }
  logical_data* ld = get_logical_data(unit);
  // A slot can exist without holding a volume; flags are neither shown nor stored for an unused
  // one.
  if (!ld || ld->volume_state == VOL_STATE_UNUSED) {
    sob_alert("  Invalid volume number, %u\n", unit);
    return;
  }
  // With three words the line just shows the flags; a fourth word changes them.
  if (count > 3) {
    if (setting_cannot_be_saved("set")) return;
    {
      OS_global_lock_guard g;
      ld->bios_flags = v;
    }
    save_ris();
  }
  UART_Print("  Volume %u bios_flags = 0x%X\n", unit, ld->bios_flags);
}

void queue_depth(int count, char** words) {
  if (count > 2) {
    // The check sits inside the branch, so the present depth can still be shown during lock-up.
    if (cli_check_invalid_mode()) return;
    const u16 depth = static_cast<u16>(aton_max(words[2], 0xFFFF));
    if (cli_number_refused) {
      value_usage(words);
      return;
    }
    if (setting_cannot_be_saved("set")) return;
    // The new depth is stored before the loop because configure_queue_depth() is passed nothing
    // but a drive number.
    max_drive_queue_depth = depth;
    for (u32 d = 0; d < 32; ++d) configure_queue_depth(d);
    // Without a configuration the depth still applies to the running firmware, but there is no
    // controller block to keep it in.
    if (global_ris) {
      {
        OS_global_lock_guard g;
        global_ris->ctlr.max_drive_queue_depth = max_drive_queue_depth;
      }
      save_ris();
    }
  }
  UART_Print("   max_drive_queue_depth=%u (uses default if set to 0 or %u)\n", max_drive_queue_depth, 65535u);
}

// With no name it lists the table; with a name it prints the variable; with a value it stores
// first and then prints. The rows of global_variables give the address and size that both steps
// use.
void global_variable(int count, char** words) {
  if (count < 3) {
    global_usage(words);
    UART_Print("  List of available global variable names: \n");
    for (const cli_global_variable& g : global_variables) UART_Print("\t\t%s\n", g.name);
    return;
  }
  const cli_global_variable* row = nullptr;
  // The search does not stop at a match, so of two rows with the same name the last would be used.
  for (const cli_global_variable& g : global_variables)
    if (std::strcmp(g.name, words[2]) == 0) row = &g;
  if (!row) {
    UART_Print("  Unrecognized global variable '%s', use 'show globals' for list\n", words[2]);
    return;
  }
  if (count > 3) {
    // A variable that holds an address is only read here: a value typed
    // for it would be followed by the firmware.
    if (row->address == static_cast<void*>(&event_notify_request)) {
      UART_Print("  Global variable '%s' holds an address and cannot be set\n", row->name);
      return;
    }
    // The largest value that fits the variable: size 1 gives (1 << 8) - 1 = 255 and size 2 gives
    // 65535. Size 8 is handled apart because shifting a 64-bit value by 64 is undefined in C++.
    const u64 max = row->size >= 8 ? ~0ull : (1ull << (8 * row->size)) - 1;
    u64 v = aton_max(words[3], max);
    if (cli_number_refused) {
      global_usage(words);
      return;
    }
    // The removal has let the drives go (a line queued before the quit runs
    // late): held again, they would hold its flush and its stop for good.
    if (row->address == static_cast<void*>(&IoPathVars.driver_disabled) && v &&
        __atomic_load_n(&drive_io_hold_ended, __ATOMIC_RELAXED)) {
      UART_Print("  Global variable '%s' not set: the controller is being removed\n", row->name);
      return;
    }
    // The store has the variable's own width; a wider one would overwrite whatever lies next to
    // it.
    switch (row->size) {
      case 1: *static_cast<u8*>(row->address) = static_cast<u8>(v); break;
      case 2: *static_cast<u16*>(row->address) = static_cast<u16>(v); break;
      case 4: *static_cast<u32*>(row->address) = static_cast<u32>(v); break;
      case 8: *static_cast<u64*>(row->address) = v; break;
      // Returning here also skips the print below, since the size is not one this command handles.
      default: sob_alert("Unsupported field length %u\n", row->size); return;
    }
  }
  UART_Print(" %s = ", row->name);
  dump_data_field(row->address, row->size, 0, 0);
}

// Turns the phys of the map off (operation 0x1000) or on (0x2000) on the
// first adapter; false after saying why it could not.
bool change_phys(u32 map, bool on) {
  // Starts the change, waits for it to finish, and then brings phy_enable into line. The stored
  // map is touched after both calls succeed, so a failure leaves it as it was and phy_enable() can
  // compare against it again later.
  UART_Print(on ? "Turning ON phy map 0x%08X\n" : "Turning OFF phy map 0x%08X\n", map);
  PALPhyRequest request{};
  // The mask names the phys to be switched, not the complete map wanted afterwards.
  request.PhyMask = map;
  request.Operation = on ? kPhyOn : kPhyOff;
  u32 rtn = PAL_API_SetAdapterPhy(0, &request);
  if (rtn) {
    sob_error("PAL_API_SetAdapterPhy call failed (rtn=0x%X).  Aborting change request.\n", rtn);
    return false;
  }
  rtn = PAL_API_WaitForPhyChangesToComplete();
  if (rtn) {
    sob_error("PAL_API_WaitForPhyChangesToComplete call failed (rtn=0x%X).  Aborting change request.\n", rtn);
    return false;
  }
  OS_global_lock_guard g;
  if (on)
    PALRoot[0].phy_enable |= map;
  else
    PALRoot[0].phy_enable &= ~map;
  return true;
}

void phy_enable(int count, char** words) {
  if (count < 3) {
    phy_usage(words);
    return;
  }
  // A phy change waits for the adapter: never from a forced line or a
  // locked-up firmware.
  if (cli_check_invalid_mode()) return;
  // The command works from the difference between this map and the one asked for, so phys already
  // in the wanted state are not sent to the adapter.
  const u32 old_map = PALRoot[0].phy_enable;
  u32 off = 0, on = 0;
  // A bare "mask=" fails the second test and goes to the other form, where it is refused as an
  // unknown word.
  if (std::strncmp(words[2], "mask=", 5) == 0 && words[2][5]) {
    // The mask is the whole form.
    if (cli_more_words_than(count, words, 3)) {
      phy_usage(words);
      return;
    }
    // The new map takes 16 bits.
    u32 new_map = static_cast<u32>(aton_max(words[2] + 5, 0xFFFF));
    if (cli_number_refused) {
      phy_usage(words);
      return;
    }
    // From old 0x00FF to new 0x0F0F, off is 0x00F0 and on is 0x0F00; the low four phys are in both
    // maps and stay undisturbed.
    off = old_map & ~new_map;
    on = new_map & ~old_map;
  } else {
    bool have_phy = false, have_enable = false;
    u32 phy = 0, enable = 0;
    // "phy=" and "enable=" may come in either order; the two flags record which were seen, since 0
    // is a valid value for both.
    for (int i = 2; i < count; ++i) {
      if (std::strncmp(words[i], "phy=", 4) == 0) {
        phy = static_cast<u32>(aton_max(words[i] + 4, 0xFFFFFFFFu));
        have_phy = true;
      } else if (std::strncmp(words[i], "enable=", 7) == 0) {
        enable = static_cast<u32>(aton_max(words[i] + 7, 0xFFFFFFFFu));
        have_enable = true;
      } else {
        cli_word_not_taken(words[i]);
        phy_usage(words);
        return;
      }
    }
    if (cli_number_refused) {
      phy_usage(words);
      return;
    }
    // Checked before phy is used as a shift count below.
    if (have_phy && phy >= PALMGR.num_phys) {
      sob_error("Phy number is invalid! (must be 0-%u)\n", PALMGR.num_phys ? PALMGR.num_phys - 1u : 0u);
      return;
    }
    if (have_enable && enable > 1) {
      UART_Print("Invalid parameter (%u) for enable option\n", enable);
      return;
    }
    if (!have_phy) {
      UART_Print("No phy number specified\n");
      return;
    }
    if (!have_enable) {
      UART_Print("Enable/Disable state not specified\n");
      return;
    }
    // enable=1 leaves the phy as it is: phys are turned on with mask=.
    if (enable == 0 && (old_map >> phy & 1)) off = 1u << phy;
  }
  // Phys are turned off first, and if that fails the turning on is not tried.
  if (off && !change_phys(off, false)) return;
  if (on) change_phys(on, true);
}

// Without a value each call flips the setting; with one, any non-zero value means on and is kept
// and printed as typed.
void verbose_failure(int count, char** words) {
  if (count > 2) {
    const u8 v = static_cast<u8>(aton_max(words[2], 0xFF));
    if (cli_number_refused) {
      value_usage(words);
      return;
    }
    verbose_drive_failure = v;
  } else {
    verbose_drive_failure = verbose_drive_failure ? 0 : 1;
  }
  UART_Print("Verbose drive failure logging %s (%u)\n", verbose_drive_failure ? "ON" : "OFF", verbose_drive_failure);
}

void gas_gauge_timer(int count, char** words) {
  if (count < 3) {
    gas_gauge_usage(words);
    return;
  }
  // The time is kept in ticks, 32 bits of them.
  u32 minutes = static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu / kTicksPerMinute));
  if (cli_number_refused) {
    gas_gauge_usage(words);
    return;
  }
  if (minutes == 0) {
    UART_Print("Invalid time entered!  Using default value (%u minutes)\n", kDefaultGasGaugeMinutes);
    minutes = kDefaultGasGaugeMinutes;
  }
  // The default of 30 minutes becomes 180000 ticks.
  ssd_usage_check_time = minutes * kTicksPerMinute;
}

void send_cdb(int count, char** words) {
  // The number is read before the keyword is judged, so a bad one ends in the usage whatever word
  // stands before it.
  const u8 drives = count > 3 ? static_cast<u8>(aton_max(words[3], 0xFF)) : 0;
  // "reset" takes no number, r5 and r6 take one.
  const bool reset = count >= 3 && std::strcmp(words[2], "reset") == 0;
  // Two characters are compared, so a longer word that starts with r5 or r6 counts too, whereas
  // "reset" must match in full.
  const bool r5_r6 = count >= 3 && (std::strncmp(words[2], "r5", 2) == 0 || std::strncmp(words[2], "r6", 2) == 0);
  // Names the word at fault: after "reset" it is the extra number, otherwise the unknown keyword
  // itself.
  if (count > 3 && !r5_r6) cli_word_not_taken(reset ? words[3] : words[2]);
  if (count < 3 || cli_number_refused || (count > 3 && !r5_r6)) {
    send_cdb_usage(words);
  } else if (count == 3 && reset) {
    UART_Print("  reset SendCDB drv count to default values\n");
    cli_send_cdb_drv_r5_count = 24;
    cli_send_cdb_drv_r6_count = 24;
  } else if (count > 3 && std::strncmp(words[2], "r5", 2) == 0) {
    UART_Print("  changing sendCDB R5 drive count value\n");
    cli_send_cdb_drv_r5_count = drives;
  } else if (count > 3 && std::strncmp(words[2], "r6", 2) == 0) {
    UART_Print("  changing sendCDB R6 drive count value\n");
    cli_send_cdb_drv_r6_count = drives;
  }
  // Both counts are printed on every path, after a usage message as well. "set send_cdb r5"
  // without a number matches no branch above and so just shows them.
  UART_Print("        R5 drv count=%u\n", cli_send_cdb_drv_r5_count);
  UART_Print("        R6 drv count=%u\n", cli_send_cdb_drv_r6_count);
}

}  // namespace

void cli_set(int count, char** words, int* lengths) {
  if (count < 2) {
    for (const char* a : set_args) UART_Print("   %s\n", a);
    return;
  }
  // kSetArgs means "not found"; it matches no case below and ends in the default message.
  u32 arg = kSetArgs;
  // Keywords must match in full here, unlike the prefix tests in the registered command list.
  for (u32 i = 0; i < kSetArgs; ++i)
    if (std::strcmp(words[1], set_args[i]) == 0) arg = i;
  // Words the keyword does not take refuse the line before anything is
  // read or changed.
  if (arg < kSetArgs && set_forms[arg].most && cli_more_words_than(count, words, set_forms[arg].most)) {
    set_forms[arg].usage(words);
    return;
  }
  switch (arg) {
    case DIAGS_OPTIONS:
      if (count > 2) {
        const u32 v = static_cast<u32>(aton_max(words[2], field_max(arg)));
        if (cli_number_refused) {
          value_usage(words);
          return;
        }
        // Kept in firmware memory alone; no save follows, unlike the controller block's fields.
        IoPathVars.diags_options = v;
      }
      UART_Print("   diags_options=0x%08X\n", IoPathVars.diags_options);
      return;
    case REBUILD_PRIORITY:
    case EXPAND_PRIORITY:
    case DRIVE_CFG_FLAGS:
    case CACHE_CFG_FLAGS:
    case MORE_CACHE_CFG_FLAGS:
    case MISC_CFG_FLAGS:
    case MORE_CFG_FLAGS: controller_field(arg, count, words); return;
    case NVRAM_FLAGS:
    case MORE_NVRAM_FLAGS: nvram_field(arg, count, words); return;
    case HBA_MODE:
    case UNMASK_MODE: mode_setting(arg, count, words); return;
    case WATCH_ADDR: return;
    case DEV_CTL_REG:
    case TLB_ENTRY: UART_Print("   Not implemented\n"); return;
    case PRI_BOOT_VOL_ID:
    case SEC_BOOT_VOL_ID: boot_vol_id(arg, count, words, lengths); return;
    case BIOS_FLAGS: bios_flags(count, words); return;
    case RAM_DRIVE: UART_Print("RAMDRIVE_SUPPORT is not available\n"); return;
    case MAX_DRIVE_QUEUE_DEPTH: queue_depth(count, words); return;
    case LF_DEBUG_ENABLED: UART_Print("PRG_SAS_PHY_SUPPORT is not available\n"); return;
    case GLOBAL: global_variable(count, words); return;
    case PHY_ENABLE: phy_enable(count, words); return;
    case VERBOSE_FAILURE: verbose_failure(count, words); return;
    case GAS_GAUGE_TIMER: gas_gauge_timer(count, words); return;
    case SEND_CDB: send_cdb(count, words); return;
    default: UART_Print("Unrecognized %s parameter, %s\n", words[0], words[1]); return;
  }
}
