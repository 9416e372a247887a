// The console command "show": one section of the firmware's state by
// keyword, or every section in turn ("show all", "show most").
#include <cstring>

#include "bkgnd/bkgnd.h"
#include "bkgnd/rpi.h"
#include "bmic/bmic_services.h"
#include "cli/cli.h"
#include "cli/cli_commands.h"
#include "cli/show_printers.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "hal_marlow/i2c.h"
#include "halapi/bridge.h"
#include "halapi/ciss.h"
#include "halapi/hal_api.h"
#include "hw/board/sensor.h"
#include "monitor/perf_stats.h"
#include "monitor/pms.h"
#include "monitor/req_log.h"
#include "monitor/sampling.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "project_marlow/platform_nvram.h"
#include "resource/cli_break.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "resource/rom_layout.h"
#include "resource/version.h"
#include "resource/xrram.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "tasks/io_path.h"

// The enclosures' boxes (encl/).
void show_box_info(void);

// The position of a keyword is its section number: cli_show compares words with show_args[n] and
// then hands the same n to run_section, whose switch uses the show_section values. A keyword moved
// without its enumerator would run another section's printer. Too few strings would leave null
// entries at the end, which the strcmp loops in cli_show would read.
const char* const show_args[SHOW_SECTIONS] = {
    "sob_replay",   "version",        "globals",         "queues",       "ris",           "vol_ids",
    "hba_mode",     "unmask_mode",    "bkgnd",           "chkblk",       "pms",           "mem_info",
    "threads",      "stacks",         "events",          "temperature",  "temperature_config",
    "adapter_info", "devices",        "lf_info",         "phy_info",     "local_nvram",   "platform_nvram",
    "ciss_cfg_table", "tlb",          "dev_ctl_reg",     "lreq_pool",    "preq_pool",     "lpram_pool",
    "shram_pool",   "pointers",       "malloc",          "stripe_locks", "trace_log",     "lreq",
    "preq",         "dma",            "dev_paths",       "dev_path_detail", "drive_params", "ciss_cfg_space",
    "orlin",        "xrram_pool",     "box_info",        "cache",        "cache_table",   "cache_line",
    "dq_events",    "dq_trees",       "lmra_reg",        "fastboot_log", "palshim_log",   "drv_errlog",
    "ood_drives",   "datum_coef",     "rpi_info",        "rom_table",
};

namespace {

// The values are indices into show_args, so both lists must keep one order: S_VERSION is 1 because
// "version" is the second string.
enum show_section : u32 {
  S_SOB_REPLAY, S_VERSION, S_GLOBALS, S_QUEUES, S_RIS, S_VOL_IDS, S_HBA_MODE, S_UNMASK_MODE, S_BKGND, S_CHKBLK,
  S_PMS, S_MEM_INFO, S_THREADS, S_STACKS, S_EVENTS, S_TEMPERATURE, S_TEMPERATURE_CONFIG, S_ADAPTER_INFO, S_DEVICES,
  S_LF_INFO, S_PHY_INFO, S_LOCAL_NVRAM, S_PLATFORM_NVRAM, S_CISS_CFG_TABLE, S_TLB, S_DEV_CTL_REG, S_LREQ_POOL,
  S_PREQ_POOL, S_LPRAM_POOL, S_SHRAM_POOL, S_POINTERS, S_MALLOC, S_STRIPE_LOCKS, S_TRACE_LOG, S_LREQ, S_PREQ, S_DMA,
  S_DEV_PATHS, S_DEV_PATH_DETAIL, S_DRIVE_PARAMS, S_CISS_CFG_SPACE, S_ORLIN, S_XRRAM_POOL, S_BOX_INFO, S_CACHE,
  S_CACHE_TABLE, S_CACHE_LINE, S_DQ_EVENTS, S_DQ_TREES, S_LMRA_REG, S_FASTBOOT_LOG, S_PALSHIM_LOG, S_DRV_ERRLOG,
  S_OOD_DRIVES, S_DATUM_COEF, S_RPI_INFO, S_ROM_TABLE,
};
// Catches an enumerator added or removed without SHOW_SECTIONS following; it does not see two
// entries swapped between the lists, nor a missing string.
static_assert(S_ROM_TABLE + 1 == SHOW_SECTIONS);

// Indices into local_nvram_contents: the first entry holds the mode bits show_nvram_mode tests,
// the second the value printed as last_lockup.
constexpr u32 kNvramFlags = 332, kLastLockup = 415;

void not_implemented(char** words) { UART_Print("  %s not implemented\n", words[0]); }

void show_version() {
  UART_Print("  Board ID                  = 0x%08X\n", GetPCISubsystemID());
  UART_Print("  Device ID                 = 0x%08X\n", GetPCIDeviceID());
  UART_Print("  Controller ASIC version   = 0x%02X\n", asic_version);
  print_fw_and_rom_info();
}

// The pointer and print_ris_all come before the null test, so a controller without a RIS image
// still shows that its pointer is null; only the dumps, which read the image itself, are held
// back.
void show_ris(int count, char** words, u32 detail) {
  UART_Print("global_ris ptr = 0x%p\n", static_cast<void*>(global_ris));
  print_ris_all();
  if (!global_ris) return;
  // "show ris all" dumps the image field by field and "show ris hex" as raw bytes. The word "hex"
  // arrives here only from a single-section command, because cli_show refuses it after "all" or
  // "most".
  if (detail)
    dump_data_struct(global_ris, RIS_IMAGE_SIZE, ris_fields, 0, 0);
  else if (count >= 3 && std::strcmp(words[2], "hex") == 0)
    dump_hex(global_ris, RIS_IMAGE_SIZE, DUMP_HEX_INDEX);
}

// The format must take exactly one string. The shift binds tighter than the mask: with flags 0x08
// and bit 3, 0x08 >> 3 & 1 is 1 and prints ON, while bit 2 gives 0 and prints OFF.
void show_nvram_mode(const char* format, u32 bit) {
  UART_Print(format, (local_nvram_contents[kNvramFlags] >> bit & 1) ? "ON" : "OFF");
}

void show_pms() {
  UART_Print("pms_running = %u\n", IoPathVars.pms_running);
  UART_Print("PMS dump (INTERNAL DATA STRUCTURE FORMAT):\n");
  dump_data_struct(&pms_record, sizeof pms_record, pms_fields, 0, 0);
  UART_Print("percent_busy percentage = %u%%\n", pms_calculate_percent_busy(&pms_record));
}

// The lock is taken before the root count is read, so the count and the dump of root 0 belong to
// the same state. With no root nothing is printed.
void show_adapter_info() {
  OS_global_lock_guard lock;
  if (PALMGR.PALRootCount > 0) PAL_API_DumpAdapterInfo(0);
}

void show_local_nvram() {
  UART_Print("   last_lockup               = 0x%X\n", local_nvram_contents[kLastLockup]);
  dump_hex(local_nvram_contents, LOCAL_NVRAM_SIZE, DUMP_HEX_INDEX);
}

// The lower bound is fixed at 4 here and must stay equal to the one show_ciss_cfg_table tests
// before it calls this.
void report_fetch_count(u32 index, u32 value, u32 most) {
  sob_error("**Invalid block_fetch_count[%u]=%u (min=%u, max=%u)!\n", index, value, 4u, most);
}

// The configuration table, and the performant transport table the host
// placed behind it: a dump never reads past the mapped table.
void show_ciss_cfg_table() {
  const u8* table = reinterpret_cast<const u8*>(HAL_cfg_table);
  constexpr u32 size = CISS_CFG_TABLE_SIZE;
  UART_Print("CISS Config Table\n");
  dump_hex(table, size, DUMP_HEX_INDEX | DUMP_HEX_WORDS);
  UART_Print("Server Name:\n");
  dump_hex(table + 44, 16, DUMP_HEX_INDEX);
  UART_Print("Driver Version:\n");
  dump_hex(table + 124, 32, DUMP_HEX_INDEX);
  if (!PerformantMode) return;
  // The offset is read from the table's own memory, so it can hold any 32-bit value; the steps
  // below bound it before it is used as an address.
  u32 offset = get_le32(table + 40);
  UART_Print("Performant Mode Transport Table:\n");
  // The length is 48 bytes plus 8 for each entry counted in the word at 36: a count of 2 gives 64.
  // That word is read only if its four bytes, 36 to 39, lie inside the table; otherwise 48 is
  // assumed. Testing offset < size first keeps size - offset from wrapping, and the 64-bit product
  // keeps a huge count from overflowing.
  u64 wanted = offset < size && size - offset >= 40 ? u64{get_le32(table + offset + 36)} * 8 + 48 : 48;
  u64 available = offset < size ? size - offset : 0;
  // The smaller of the two always fits 32 bits, since available is at most the table size. An
  // offset at or past the end makes it 0: no dump, no fetch counts, just the line saying the table
  // was cut.
  u32 length = static_cast<u32>(wanted < available ? wanted : available);
  if (length) dump_hex(table + offset, length, DUMP_HEX_INDEX | DUMP_HEX_WORDS);
  if (length < wanted)
    UART_Print("   Transport table cut at the end of the configuration table (0x%X of 0x%llX bytes shown)\n",
               length, static_cast<unsigned long long>(wanted));
  if (offset < size) sob_error("**Transport Table overlaps other fields! (0x%X < 0x%X)!\n", offset, size);
  // Checks the first eight words, but only those that lie wholly in the part that was dumped: with
  // a length of 10, words 0 and 1 are read and word 2, which would end at byte 12, is not.
  for (u32 i = 0; i < 8 && (i + 1) * 4 <= length; ++i) {
    u32 v = get_le32(table + offset + i * 4);
    if (v < 4 || v > 68) report_fetch_count(i, v, 68);
    if (cli_check_break_requested()) break;
  }
}

// Lists the entries of global_pointers; with detail it also dumps the memory behind each one, size
// bytes long.
void show_pointers(u32 detail) {
  for (const cli_global_pointer& p : global_pointers) {
    // An indirect entry gives the address of a pointer variable, so the pointer is loaded from it;
    // for other entries the address is the object itself, which the "&" in the output marks.
    const void* value = p.indirect ? *static_cast<void* const*>(p.address) : p.address;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("  %c%20s = 0x%08p, len=0x%X\n", p.indirect ? ' ' : '&', p.name, value, p.size);
#pragma GCC diagnostic pop
    // An indirect pointer may still be null, and then there is nothing to dump.
    if (detail && value) dump_hex(value, p.size, DUMP_HEX_INDEX);
  }
}

// In a "show all" the usage line still reads correctly, because cli_show has put "drive_params"
// into words[1] by then.
void show_drive_params(int count, char** words) {
  if (count < 3) {
    UART_Print("Usage:  %s %s <drive #>\n", words[0], words[1]);
    return;
  }
  u64 drive = aton(words[2]);
  if (drive >= MAX_DRIVES) {
    // The number is clamped before it is narrowed for printing: 0x100000000 cut to 32 bits would
    // be reported as D000, a valid-looking drive, and is shown as 4294967295 instead.
    UART_Print("Invalid drive specified D%03u (MAX D%03u)\n", static_cast<u32>(drive > 0xFFFFFFFFu ? 0xFFFFFFFFu : drive),
               MAX_DRIVES - 1);
    return;
  }
  // A number in range may still have no record; the command then prints nothing.
  const drive_parms* d = drive_record(static_cast<u32>(drive));
  if (d) dump_data_struct(d, sizeof(drive_parms), drive_parms_fields, 0, 0);
}

// The bridge information is zeroed, filled in by the HAL, and packed into a byte record by
// hal_bridge_record; the dump shows that record.
void show_ciss_cfg_space() {
  hal_bridge_info info{};
  HAL_API_Bridge_GetInfo(&info);
  u8 record[HAL_BRIDGE_RECORD_BYTES];
  hal_bridge_record(info, record);
  dump_hex(record, sizeof record, DUMP_HEX_INDEX);
}

// Runs section n with the words as the command line gave them (word 1 the
// section's keyword); false when a break ended the whole command.
bool run_section(u32 n, int count, char** words, int* lengths, u32 all, u32 most, u32 detail) {
  switch (n) {
    case S_SOB_REPLAY: sob_replay(); break;
    case S_VERSION: show_version(); break;
    case S_GLOBALS: cli_show_globals(); break;
    case S_QUEUES: cli_show_queues(all, detail); break;
    case S_RIS: show_ris(count, words, detail); break;
    case S_VOL_IDS: cli_show_vol_ids(); break;
    case S_HBA_MODE: show_nvram_mode(" Dumb HBA mode is %s.\n", 3); break;
    case S_UNMASK_MODE: show_nvram_mode(" Unmask Unconfigured Drives mode is %s.\n", 2); break;
    case S_BKGND: cli_show_bkgnd(); break;
    case S_CHKBLK: print_chkblk(); break;
    case S_PMS: show_pms(); break;
    case S_MEM_INFO: MEM_Info(); break;
    case S_THREADS: UART_Print("show_threads is only available in RTOS_THREADX\n"); break;
    case S_STACKS: UART_Print("show_stacks is only available in RTOS_THREADX\n"); break;
    case S_EVENTS: cli_show_events(); break;
    case S_TEMPERATURE:
      cli_sensor_show(count, words, lengths);
      cli_drive_temperature_show();
      break;
    case S_TEMPERATURE_CONFIG: cli_sensor_config_show(count, words, lengths); break;
    case S_ADAPTER_INFO: show_adapter_info(); break;
    case S_DEVICES: display_discovered_device_info(); break;
    case S_PHY_INFO: cli_show_phy_info(); break;
    case S_LOCAL_NVRAM: show_local_nvram(); break;
    case S_PLATFORM_NVRAM:
      // In an invalid mode the section adds nothing of its own here and the command goes on.
      if (!cli_check_invalid_mode()) dumpBootNvramToSerial();
      break;
    case S_CISS_CFG_TABLE: show_ciss_cfg_table(); break;
    case S_DEV_CTL_REG: UART_Print("   Not implemented\n"); break;
    case S_LREQ_POOL: show_logical_request_pool(); break;
    case S_PREQ_POOL: show_physical_request_pool(); break;
    case S_POINTERS: show_pointers(detail); break;
    case S_MALLOC: show_malloc_log(); break;
    case S_STRIPE_LOCKS: cli_show_stripe_locks(1); break;
    case S_LREQ: show_lreq_log(count, words); break;
    case S_PREQ: show_preq_log(count, words); break;
    case S_DMA:
      if (!show_dma_log(count, words) && !all && !most) return false;
      break;
    case S_DEV_PATHS: show_pal_device_paths(); break;
    case S_DEV_PATH_DETAIL: cli_show_dev_path_detail(count, words); break;
    case S_DRIVE_PARAMS: show_drive_params(count, words); break;
    case S_CISS_CFG_SPACE: show_ciss_cfg_space(); break;
    case S_ORLIN: cli_show_orlin(); break;
    case S_XRRAM_POOL: show_xrram_pool(); break;
    case S_BOX_INFO: show_box_info(); break;
    case S_CACHE: cli_show_cache(); break;
    case S_CACHE_TABLE: cli_show_cache_table(count, words, detail); break;
    case S_DQ_EVENTS:
    case S_DQ_TREES: UART_Print("RBT_EVENT_DEBUG_SUPPORT is not available\n"); break;
    case S_DRV_ERRLOG: cli_show_drv_errlog(count, words, all, most); break;
    case S_RPI_INFO: cli_show_RPI_info(count, words, lengths); break;
    case S_ROM_TABLE: ROM_layout_dump_table(); break;
    // Keywords listed in show_args without a case above, such as "tlb" or "lf_info", end here, so
    // a new keyword is answered even before it has a printer.
    default: not_implemented(words); break;
  }
  return true;
}

// Applies to "most" as well as "all", since cli_show asks this for both. Typed alone, these
// sections still go to run_section.
bool skipped_on_all(u32 n) { return n == S_DEV_CTL_REG || n == S_DEV_PATH_DETAIL || n == S_CACHE_LINE || n == S_PALSHIM_LOG; }
// Left out of "most" in addition to those of skipped_on_all; "all" runs them.
bool skipped_on_most(u32 n) { return n == S_SOB_REPLAY || n == S_TRACE_LOG || n == S_XRRAM_POOL || n == S_CACHE_TABLE; }

}  // namespace

// Without a keyword it lists the sections. A single keyword runs its one section and returns;
// "all" and "most" walk the table in order, skipping exclusions. The walk overwrites words[1] and
// lengths[1], so both arrays must be writable and the caller finds the last keyword reached there
// afterwards.
void cli_show(int count, char** words, int* lengths) {
  if (count < 2) {
    for (const char* k : show_args) UART_Print("   %s\n", k);
    UART_Print("   all [all] [-excluded_section]\n");
    UART_Print("   most (most is all except sob_replay, cache_table, trace_log)\n");
    return;
  }
  // Taken before the loop because the loop replaces words[1]; testing the word later would no
  // longer find "all" or "most".
  u32 all = std::strcmp(words[1], "all") == 0;
  u32 most = std::strcmp(words[1], "most") == 0;
  // Counts for single sections too: "show pointers all" sets detail, and "show all all" sets it
  // for every section that takes it.
  u32 detail = count >= 3 && std::strcmp(words[2], "all") == 0;
  // "all" and "most" stop the request logs: a word they do not take (not
  // "all" after them, not a section to exclude) refuses the line first.
  for (int i = detail ? 3 : 2; (all || most) && i < count; ++i) {
    // The whole word after the dash must match, so "-cache" excludes "cache" but not
    // "cache_table".
    bool section = false;
    for (const char* k : show_args) section = section || (words[i][0] == '-' && std::strcmp(words[i] + 1, k) == 0);
    if (!section) {
      cli_word_not_taken(words[i]);
      UART_Print("   Usage:  %s %s [all] [-excluded_section]...\n", words[0], words[1]);
      return;
    }
  }
  // Placed after the word check so that a refused line leaves logging running. Nothing in this
  // command turns the logs on again.
  if ((all || most) && (IoPathVars.lreq_logging || IoPathVars.preq_logging)) {
    IoPathVars.lreq_logging = 0;
    IoPathVars.preq_logging = 0;
    UART_Print("Request logging automatically stopped\n");
  }
  for (u32 n = 0; n < SHOW_SECTIONS; ++n) {
    if (cli_check_break_requested()) return;
    if (!all && !most) {
      // An unknown keyword matches no entry, falls out of the loop and reaches the message at the
      // end.
      if (std::strcmp(words[1], show_args[n]) != 0) continue;
      run_section(n, count, words, lengths, all, most, detail);
      return;
    }
    // Every printer sees the line as if its keyword had been typed.
    words[1] = const_cast<char*>(show_args[n]);
    // The length has to follow the keyword, since some printers get lengths beside words. The
    // keyword is a string literal behind a const_cast, so no printer may write into word 1.
    lengths[1] = static_cast<int>(std::strlen(show_args[n]));
    UART_Print("\n### 'show %s' ###\n", show_args[n]);
    bool excluded = false;
    for (int i = 2; i < count && !excluded; ++i) {
      if (words[i][0] == '-' && std::strcmp(words[i] + 1, show_args[n]) == 0) {
        UART_Print("Skipping section (-%s specified on command line)\n", show_args[n]);
        excluded = true;
      }
    }
    // Tested outside the word loop, where a continue would only move on to the next word and not
    // the next section.
    if (excluded) continue;
    if (skipped_on_all(n)) {
      UART_Print("Skipped on 'show all/most'\n");
      continue;
    }
    if (most && skipped_on_most(n)) {
      UART_Print("Skipped on 'show most'\n");
      continue;
    }
    if (!run_section(n, count, words, lengths, all, most, detail)) return;
  }
  if (!all && !most) UART_Print("Unrecognized %s parameter, %s\n", words[0], words[1]);
}
