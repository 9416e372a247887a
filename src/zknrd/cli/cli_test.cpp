// The console's "test" command: a requested lockup or hang, armed device
// resets, sleeps, pool allocations, predictive-failure marks, forced drive
// failures, event kicks, RAID mapper queries, raw block reads, parity
// initialisation starts, the RAID offload flag and unrecoverable-read
// marks.
#include "cli/cli_test.h"

#include <cstddef>

#include "bkgnd/bkgnd.h"
#include "bkgnd/erase.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/fault_injection.h"
#include "bmic/unsaved_setting.h"
#include "cache/artificial_failure.h"
#include "cache/cache.h"
#include "cli/cli.h"
#include "cli/cli_commands.h"
#include "cli/show_devices.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "halapi/ciss.h"
#include "halapi/hal_timer.h"
#include "kernel/sched.h"
#include "kernel/vmk.h"
#include "monitor/mp_store.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/error_task.h"
#include "project_marlow/lockup.h"
#include "raid/layout_map.h"
#include "raid/raid_api.h"
#include "raid/reset_recovery.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_save.h"
#include "ris/vol_state.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"

// Runs one "test" line: cli_test() matches the keyword, form_of() supplies its word limit and
// usage, and a switch calls the handler. Handlers parse and check their words before acting, and
// many of those that may wait first ask cli_check_invalid_mode(). Reset tests pass their settings
// through fault_injection_buffer, while alloc and free share a table of what the console holds.
// Changes to volume data are made under the global lock and saved after it is released. Raw reads
// build a pair of request records, run one internal command and give the records back.
const char* const test_args[TEST_ARGS] = {
    "lockup", "hang", "reset", "sleep", "timers", "alloc", "free", "dma_selftest", "phy_error", "broadcast_expander",
    "erase", "set_predict_fail_drive", "clear_predict_fail_drive", "lreq_sgl", "mem_move", "fail_drive",
    "set_event_flag", "set_thread_priority", "thread_suspend", "thread_resume", "thread_wake", "queue_watch",
    "thread_watch", "lumora_gpio", "mapper", "mem_defrag", "mem_pools", "mem_access_time", "cache_watch",
    "malloc_watch", "bump_dword", "ecc", "unit_test", "read_phys_block", "read_phys_stripe", "calc_parity",
    "datum_regen", "start_rpi", "raid_offload", "mark_ure", "artificial_error", "aes_ecb_encryption",
    "show_art_err_params"};

namespace {

// The order must be that of test_args, because the matching index is used directly as the keyword:
// "reset" is entry 2 and T_RESET is 2.
enum test_keyword : u32 {
  T_LOCKUP, T_HANG, T_RESET, T_SLEEP, T_TIMERS, T_ALLOC, T_FREE, T_DMA_SELFTEST, T_PHY_ERROR, T_BROADCAST_EXPANDER,
  T_ERASE, T_SET_PREDICT_FAIL, T_CLEAR_PREDICT_FAIL, T_LREQ_SGL, T_MEM_MOVE, T_FAIL_DRIVE, T_SET_EVENT_FLAG,
  T_SET_THREAD_PRIORITY, T_THREAD_SUSPEND, T_THREAD_RESUME, T_THREAD_WAKE, T_QUEUE_WATCH, T_THREAD_WATCH,
  T_LUMORA_GPIO, T_MAPPER, T_MEM_DEFRAG, T_MEM_POOLS, T_MEM_ACCESS_TIME, T_CACHE_WATCH, T_MALLOC_WATCH,
  T_BUMP_DWORD, T_ECC, T_UNIT_TEST, T_READ_PHYS_BLOCK, T_READ_PHYS_STRIPE, T_CALC_PARITY, T_DATUM_REGEN,
  T_START_RPI, T_RAID_OFFLOAD, T_MARK_URE, T_ARTIFICIAL_ERROR, T_AES_ECB, T_SHOW_ART_ERR_PARAMS,
};

// Used when a fail_drive line gives no reason code.
constexpr u32 kDefaultFailReason = 57;
constexpr u32 kTicksPerSecond = 100;
constexpr u32 kHangPollMicroseconds = 10000;
// A hang ends by itself after this long (LP-timer units: 60 seconds), so
// that the host's time-outs and the firmware's own go on once it is over.
constexpr u32 kHangLimit = 60 * 100000;
// Goes to the time-to-first-error field; the typed interval fills the time between errors, so the
// first reset does not depend on it.
constexpr u32 kResetArmFirst = 30;
constexpr u32 kResetArmTypes = INJ_RESET_DRIVES;
constexpr u32 kDriveBitmapBytes = 16;  // eight u16

// A word shorter than p ends the test at its terminating zero, which differs from p's character,
// so nothing after the word is read. An empty p matches any word.
bool prefix(const char* word, const char* p) {
  for (; *p; ++word, ++p)
    if (*word != *p) return false;
  return true;
}

// The range test runs first, so drive_present() is not asked about a number past the drive table.
bool drive_is_present(u32 d) { return d < MAX_DRIVES && drive_present(d); }

// An enclosure processor's entry: it may be reset like a drive.
bool enclosure_device(u32 d) {
  const PALDeviceInfo_t* e = pal_device(d);
  return d < PAL_MAX_DEVICES && e && e->InUse && e->PALDeviceType == PAL_DEVICE_SEP;
}

// ---------------------------------------------------------------------------
// The usages of the keywords' forms; a refused line prints its form's.

void no_argument_usage(char** words) { UART_Print("   Usage:  %s %s\n", words[0], words[1]); }
void hang_usage(char** words) { UART_Print("   Usage: %s %s [heartbeat]\n", words[0], words[1]); }
void reset_usage(char** words) {
  UART_Print("   Usage:  %s %s [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>\n", words[0], words[1]);
}
void sleep_usage(char** words) { UART_Print("   Usage:  %s %s <seconds>\n", words[0], words[1]); }
// Declared ahead because the two wrappers below need it, while its body needs the type names
// defined with the allocation code. The wrappers fix the flag so that both fit test_form's
// one-argument usage.
void alloc_usage(u32 alloc_flag, char** words);
void alloc_form_usage(char** words) { alloc_usage(1, words); }
void free_form_usage(char** words) { alloc_usage(0, words); }
void phy_error_usage(char** words) { UART_Print("Usage: %s %s exp=<expander idx> phy=<phy #>\n", words[0], words[1]); }
void broadcast_usage(char** words) {
  UART_Print("Usage: %s %s exp=<expander idx> start=<0/1>\n", words[0], words[1]);
}
void erase_usage(char** words) {
  UART_Print("   Usage:  %s %s pattern=<pattern> {pdrive=<pdrive#> | unit=<unit#>}\n", words[0], words[1]);
}
void drive_usage(char** words) { UART_Print("   Usage:  %s %s <drive number>\n", words[0], words[1]); }
void lreq_sgl_usage(char** words) {
  UART_Print(" Usage: %s %s <type>.  type 1=free logicals, 2=all logicals\n", words[0], words[1]);
}
void fail_drive_usage(char** words) { UART_Print("   Usage:  %s %s <drive number> <reason code>\n", words[0], words[1]); }
void event_flag_usage(char** words) { UART_Print("   Usage:  %s %s <event_flag_value>\n", words[0], words[1]); }
void mapper_usage(char** words) {
  UART_Print("   Log to phys Usage:  %s %s <unit #> <logical drive LBA> <block count>\n", words[0], words[1]);
  UART_Print("   Phys to log Usage:  %s %s <phys drive> <physical drive LBA> r\n", words[0], words[1]);
}
void read_block_usage(char** words) {
  UART_Print("   Usage:  %s %s <physical_drive> <physical_block> [bytes_to_print]\n", words[0], words[1]);
}
void start_rpi_usage(char** words) { UART_Print("  Usage:  %s %s <unit>\n", words[0], words[1]); }
void raid_offload_usage(char** words) { UART_Print("   Usage:  %s %s <unit> <value> [force]\n", words[0], words[1]); }
void mark_ure_usage(char**) { UART_Print("syntax - test mark_ure (drive) (block)\n"); }

// The most words a line of each keyword takes ("test" and the keyword
// included) and the usage its refusal prints; the keywords that only say
// they are not recognised take any (most 0).
struct test_form {
  // "test" and the keyword count too, so 2 means the keyword takes nothing after it.
  u8 most;
  void (*usage)(char** words);
};
// Keyed by name rather than by position, so this switch need not follow the order of test_args. A
// new keyword without a case gets no word limit, and any extra words reach its handler.
test_form form_of(u32 keyword) {
  switch (keyword) {
    case T_LOCKUP:
    case T_MEM_MOVE:
    case T_LUMORA_GPIO:
    case T_MEM_DEFRAG:
    case T_SHOW_ART_ERR_PARAMS: return {2, no_argument_usage};
    case T_HANG: return {3, hang_usage};
    case T_RESET: return {4, reset_usage};
    case T_SLEEP: return {3, sleep_usage};
    case T_ALLOC: return {4, alloc_form_usage};
    case T_FREE: return {4, free_form_usage};
    case T_PHY_ERROR: return {4, phy_error_usage};
    case T_BROADCAST_EXPANDER: return {4, broadcast_usage};
    case T_ERASE: return {4, erase_usage};
    case T_SET_PREDICT_FAIL:
    case T_CLEAR_PREDICT_FAIL: return {3, drive_usage};
    case T_LREQ_SGL: return {3, lreq_sgl_usage};
    case T_FAIL_DRIVE: return {4, fail_drive_usage};
    case T_SET_EVENT_FLAG: return {3, event_flag_usage};
    case T_MAPPER: return {5, mapper_usage};
    case T_READ_PHYS_BLOCK: return {5, read_block_usage};
    case T_START_RPI: return {3, start_rpi_usage};
    case T_RAID_OFFLOAD: return {5, raid_offload_usage};
    case T_MARK_URE: return {4, mark_ure_usage};
    default: return {0, nullptr};
  }
}

// ---------------------------------------------------------------------------
// "hang"

void hang(int count, char** words) {
  bool running = false;
  if (count >= 3) {
    // The first five letters are enough, so "heart" and "heartbeat" both keep the heartbeat going.
    if (!prefix(words[2], "heart")) {
      hang_usage(words);
      return;
    }
    running = true;
  }
  UART_Print("Heartbeat %s; Press a key to resume operation...\n", running ? "running" : "stopped");
  bool key = false;
  {
    // Held for the whole wait, which is what makes this a hang. The closing message is printed
    // after the block has released it.
    OS_global_lock_guard g;
    // The whole firmware waits with the lock; the busy wait moves firmware
    // time until a key arrives at the serial console, or the limit passes.
    const u32 start = HAL_API_Timer_ReadLPTimer();
    // The key is tested first, so a key pressed just as the limit passes still counts. The limit
    // is 60 * 100000 = 6000000 timer units.
    while (!(key = HAL_API_UART_KBHit()) && HAL_API_Timer_ReadLPTimer() - start < kHangLimit) {
      // With "heartbeat" this runs once per poll, about every 10 ms; without it the heartbeat
      // stands still for the length of the hang.
      if (running) HAL_API_CISS_Heartbeat();
      vmk_DelayUsecs(kHangPollMicroseconds);
    }
    // Takes the key out of the serial input, so that it is not read as the start of the next
    // command.
    if (key) (void)HAL_API_UART_GetChar();
  }
  if (!key) UART_Print("No key after %u seconds; resuming operation\n", kHangLimit / 100000);
}

// ---------------------------------------------------------------------------
// "reset"

void reset(int count, char** words) {
  // A line can stop armed resets, reset at once, or arm repeated ones. The words are checked in
  // full before a selection is made; then a non-zero interval arms the injection, and otherwise
  // the reset happens right away.
  if (count < 3) {
    reset_usage(words);
    return;
  }
  bool all = false;
  u32 drive = MAX_DRIVES;
  // The interval is read before anything is selected: one that cannot be
  // read, or a word in its place that is not one, changes nothing.
  u32 seconds = 0;
  // Any fourth word must be an interval, whichever target stands before it.
  if (count >= 4 && !prefix(words[3], "interval=")) {
    cli_word_not_taken(words[3]);
    reset_usage(words);
    return;
  }
  // 9 is the length of "interval=", so parsing starts at the number.
  if (count >= 4) seconds = static_cast<u32>(aton_max(words[3] + 9, 0xFFFFFFFFu));
  if (cli_number_refused) {
    reset_usage(words);
    return;
  }
  if (vmk_Strcmp(words[2], "stop") == 0) {
    OS_global_lock_guard g;
    fault_injection_disarm();
    // Every selection goes, an enclosure processor's too.
    vmk_Memset(fault_injection_buffer + INJ_DRIVE_BITMAP, 0, kDriveBitmapBytes);
    return;
  }
  // Sets or clears the selection of each drive number by whether a drive is there, so an absent
  // drive does not stay selected from an earlier line.
  if (vmk_Strcmp(words[2], "all_drives") == 0) {
    all = true;
    OS_global_lock_guard g;
    for (u32 d = 0; d < MAX_DRIVES; ++d) fault_injection_select_drive(d, drive_is_present(d));
  } else if (prefix(words[2], "drive=")) {
    drive = static_cast<u32>(aton_max(words[2] + 6, 0xFFFFFFFFu));
    if (cli_number_refused) {
      reset_usage(words);
      return;
    }
    // An enclosure processor lies outside the drive test, so it gets its own; a number that passes
    // neither is refused before it is selected.
    if (!drive_is_present(drive) && !enclosure_device(drive)) {
      UART_Print("   Invalid drive number!\n");
      reset_usage(words);
      return;
    }
    OS_global_lock_guard g;
    fault_injection_select_drive(drive, true);
  } else {
    reset_usage(words);
    return;
  }

  if (count >= 4) {
    // "interval=0" arms nothing and falls through to the immediate reset, like a line with no
    // interval.
    if (seconds) {
      OS_global_lock_guard g;
      // For "interval=60" the buffer receives 30 and 60 as little-endian words, then the error
      // type. The fields are filled before fault_injection_arm_from_buffer() is called, and one
      // lock covers both, so no half-written settings are armed.
      put_le32(fault_injection_buffer + INJ_TIME_TO_FIRST_ERROR, kResetArmFirst);
      put_le32(fault_injection_buffer + INJ_TIME_BETWEEN_ERRORS, seconds);
      put_le32(fault_injection_buffer + INJ_ERROR_TYPES, kResetArmTypes);
      fault_injection_arm_from_buffer();
      return;
    }
  }

  if (all) {
    display_link_rates();
    // Takes no arguments; the drives are those selected earlier in this function.
    fault_injection_reset_drives();
    return;
  }
  // One device is reset directly, and the link rates are shown when the call reports success.
  if (PAL_API_ResetDevice(drive, PAL_ACTIVE_PATH) != 0)
    sob_error("Attempt to reset device D%03u failed\n", drive);
  else
    display_link_rates();
}

// ---------------------------------------------------------------------------
// "alloc" and "free": what the console handed out, and only that, it takes
// back.

enum alloc_type : u32 { A_LPRAM, A_SHRAM, A_XRRAM, A_LREQ, A_PREQ, A_TYPES };
// Indexed by alloc_type, so both lists must keep the same order.
constexpr const char* kAllocTypes[A_TYPES] = {"lpram", "shram", "xrram", "lreq", "preq"};

// One resource that the console holds. The descriptor is set for transfer memory alone, where
// freeing needs it in place of the buffer address.
struct console_allocation {
  u32 type;
  void* address;
  xrram_descriptor* descriptor;
};
// The allocating branches test this limit before they take anything, so a resource is not handed
// out that could not be recorded.
constexpr u32 kMaxAllocations = 2048;
// Records of each pool the console never takes: room for the work the
// firmware does by itself while the console holds the rest, that is one
// command of its own mapped onto every drive with a read and a write each
// (64 drive requests over the 32 drives) and, beside it, the logical
// requests a flush, a configuration save, a background step and a host
// command hold at once. The console can still take all but about a
// sixteenth of either pool.
constexpr u32 kConsoleRecordReserve = 64;
console_allocation allocations[kMaxAllocations];
u32 allocation_count;

// Callers ignore the result because they have already made sure there is room.
bool remember(u32 type, void* address, xrram_descriptor* descriptor = nullptr) {
  if (allocation_count >= kMaxAllocations) return false;
  allocations[allocation_count++] = {type, address, descriptor};
  return true;
}

// The index of a live console allocation of the type at the address (for
// transfer memory, the buffer or its descriptor), or kMaxAllocations.
u32 find_allocation(u32 type, u64 address) {
  // The type must match as well as the address, so memory taken as "lpram" cannot be given back as
  // "shram".
  for (u32 i = 0; i < allocation_count; ++i) {
    const console_allocation& a = allocations[i];
    if (a.type != type) continue;
    if (reinterpret_cast<uintptr_t>(a.address) == address) return i;
    if (a.descriptor && reinterpret_cast<uintptr_t>(a.descriptor) == address) return i;
  }
  return kMaxAllocations;
}

// The last entry fills the gap: with five entries, forgetting entry 1 moves entry 4 there and
// leaves four. Order is not kept, and an index found earlier may name another entry afterwards.
void forget(u32 i) { allocations[i] = allocations[--allocation_count]; }

void alloc_usage(u32 alloc_flag, char** words) {
  UART_Print("   Usage:  %s %s resource_type %s\n   where resource_type is one of:\n", words[0], words[1],
             alloc_flag ? "quantity" : "memory_addr");
  for (const char* t : kAllocTypes) UART_Print("    %s\n", t);
}

}  // namespace

// Serves both commands: alloc_flag 1 takes a quantity and 0 takes an address to free. Whatever is
// handed out is recorded in the table, and freeing starts from that table, so an address the
// console did not allocate, or has already freed, is refused.
void cli_test_alloc_free(u32 alloc_flag, int count, char** words, int*) {
  u32 type = A_TYPES;
  if (count >= 3)
    for (u32 t = 0; t < A_TYPES; ++t)
      if (vmk_Strcmp(words[2], kAllocTypes[t]) == 0) type = t;
  if (count < 4 || type == A_TYPES) {
    alloc_usage(alloc_flag, words);
    return;
  }
  if (cli_check_invalid_mode()) return;
  // The same word is a byte, sector or record count when allocating and an address when freeing,
  // so it is read as 64 bits and limited later by type.
  const u64 value = aton(words[3]);
  if (cli_number_refused) {
    alloc_usage(alloc_flag, words);
    return;
  }

  if (!alloc_flag) {
    u32 i = find_allocation(type, value);
    if (i == kMaxAllocations) {
      UART_Print("   Invalid address 0x%p\n", reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
      return;
    }
    // Copied out first, because forget() puts another entry in this slot.
    console_allocation a = allocations[i];
    forget(i);
    switch (type) {
      case A_LPRAM: __mem_free(MEM_POOL_LPRAM, a.address); break;
      case A_SHRAM: __mem_free(MEM_POOL_SHRAM, a.address); break;
      // Transfer memory goes back by its descriptor, even if the buffer address was typed.
      case A_XRRAM: XRRAM_Free(a.descriptor); break;
      case A_LREQ: free_logical_request(static_cast<logical_request*>(a.address)); break;
      default: free_physical_request(static_cast<physical_request*>(a.address)); break;
    }
    UART_Print(" OK\n");
    return;
  }

  switch (type) {
    case A_LPRAM:
    case A_SHRAM: {
      // Shared memory is waited for: more than it has free would hold the
      // console's task for good.
      if (value == 0 || value > 0xFFFFFFFFull || allocation_count >= kMaxAllocations ||
          (type == A_SHRAM && value > MEM_Largest(MEM_POOL_SHRAM))) {
        alloc_usage(alloc_flag, words);
        return;
      }
      void* p = __mem_alloc(type == A_LPRAM ? MEM_POOL_LPRAM : MEM_POOL_SHRAM, 0, static_cast<u32>(value));
      // A failed allocation is not recorded, and the line below then prints a null pointer.
      if (p) remember(type, p);
      UART_Print(" returned ptr=0x%p\n", p);
      return;
    }
    case A_XRRAM: {
      // Transfer memory in sectors, no more than the largest free buffer.
      if (value == 0 || value > XRRAM_Largest() || allocation_count >= kMaxAllocations) {
        alloc_usage(alloc_flag, words);
        return;
      }
      xrram_descriptor* d = nullptr;
      // The descriptor comes back through d; it is stored with the buffer because XRRAM_Free() is
      // given the descriptor.
      void* p = XRRAM_Alloc(static_cast<u32>(value), &d, 1);
      if (p) remember(type, p, d);
      UART_Print(" returned ptr=0x%p & index=0x%p\n", p, static_cast<void*>(d));
      return;
    }
    default: {
      // Records are taken only while kConsoleRecordReserve others stay free
      // for the firmware: one record left would go to the next host command,
      // whose work (a drive failed, the cache flushed at removal) then waits
      // for a second record that the console never gives back.
      const u32 free_now = type == A_LREQ ? logical_requests_available() : physical_requests_available();
      // The middle test keeps the subtraction from wrapping below zero. With 500 records free, up
      // to 436 may be taken; with 63 free, none.
      if (value == 0 || free_now < kConsoleRecordReserve || value > free_now - kConsoleRecordReserve ||
          allocation_count + value > kMaxAllocations) {
        alloc_usage(alloc_flag, words);
        return;
      }
      // The checks above cover the whole quantity, so each record taken here has a place in the
      // table. Every address is printed because each record is freed by its own line.
      for (u64 n = 0; n < value; ++n) {
        // A record comes back as its last user left it, descriptor lists
        // and all, which the pool checks would follow: the console's holds
        // nothing.
        void* p;
        if (type == A_LREQ) {
          logical_request* l = alloc_logical_request();
          // Clearing also wipes the list pointer, so sg is pointed back at the record's own array
          // afterwards.
          vmk_Memset(l, 0, sizeof *l);
          l->sg = l->simple_array;
          p = l;
        } else {
          p = alloc_clean_physical_request();
        }
        remember(type, p);
        UART_Print(" returned ptr=0x%p\n", p);
      }
      return;
    }
  }
}

namespace {

// ---------------------------------------------------------------------------
// "mapper"

bool unit_configured(u32 unit) {
  // A unit number can have a record and still hold no volume, so both are tested.
  const logical_data* ld = get_logical_data(unit);
  return ld && ld->volume_state != VOL_STATE_UNUSED;
}

// Translates addresses one way or the other. In the forward direction it checks the range, has the
// volume's RAID level build a per-drive map, and prints that map; the reverse direction is left to
// print_pba_to_lba().
void mapper(int count, char** words) {
  if (count != 5) {
    mapper_usage(words);
    return;
  }
  if (!global_ris) {
    UART_Print("No volumes configured - invalid mapper request!\n");
    return;
  }
  // A last word that starts with "r" asks for the reverse direction, and then the first number is
  // a drive rather than a unit.
  const bool reverse = words[4][0] == 'r';
  const u64 unit = aton(words[2]);
  const u64 block = aton(words[3]);
  const u32 blocks = reverse ? 0 : static_cast<u32>(aton_max(words[4], 0xFFFFFFFFu));
  if (cli_number_refused) {
    mapper_usage(words);
    return;
  }
  if (reverse) {
    // A drive number wider than 32 bits names no drive.
    print_pba_to_lba(unit > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(unit), block);
    return;
  }
  // Tested at 64 bits, before the cast: 0x100000001 would otherwise be cut to unit 1.
  if (unit >= MAX_LOGICAL_UNITS) {
    UART_Print("lun # out of range!\n");
    return;
  }
  if (!unit_configured(static_cast<u32>(unit))) {
    UART_Print("U%02u not configured - invalid mapper request!\n", static_cast<u32>(unit));
    return;
  }
  u8* map = nullptr;
  u64 offset = 0;
  u64 size = 0;
  bool inside = false;
  {
    OS_global_lock_guard g;
    // Looked up again under the lock, since the volume may have changed after the check above.
    logical_data* ld = get_logical_data(static_cast<u32>(unit));
    // fault_tolerance indexes raid_api below, so it has to be within the table.
    if (!ld || ld->fault_tolerance >= RAID_API_ROWS) return;
    // Blocks the unit does not have map to places no request would go.
    size = ld->blocks_on_volume;
    // Written without block + blocks, which could overflow. With size 1000 and block 990, a count
    // of 10 passes and 11 does not; the first half keeps size - block from going below zero.
    inside = block <= size && blocks <= size - block;
    // Copied to locals so that the printing below can run without the lock.
    offset = ld->drive_offset;
    // The mapper returns a block of LPRAM that belongs to this function, which frees it after
    // printing.
    if (inside) map = raid_api[ld->fault_tolerance].no_req_mapper(ld, block, blocks);
  }
  if (!inside) {
    UART_Print("block 0x%llX count 0x%X runs past the end of U%02u (0x%llX blocks)\n",
               static_cast<unsigned long long>(block), blocks, static_cast<u32>(unit),
               static_cast<unsigned long long>(size));
    return;
  }
  if (!map) return;
  UART_Print("\tMapper Results: (offset to volume data: 0x%llX)\n", static_cast<unsigned long long>(offset));
  for (u32 d = 0; d < RAID_MAP_DRIVES; ++d) {
    u64 first;
    u32 n;
    // The map holds RAID_MAP_DRIVES 64-bit first blocks, followed by as many 32-bit counts. Drive
    // 3 has its first block at byte 24 and its count 12 bytes into the second part.
    vmk_Memcpy(&first, map + 8 * d, sizeof first);
    vmk_Memcpy(&n, map + 8 * RAID_MAP_DRIVES + 4 * d, sizeof n);
    // A count of 0 means the range does not touch this drive, so it gets no line.
    if (n) UART_Print("\t      D%03u LBA: 0x%09llX\tblocks: %u\n", d, static_cast<unsigned long long>(first), n);
  }
  __mem_free(MEM_POOL_LPRAM, map);
}

// ---------------------------------------------------------------------------
// Predictive failure, forced failure, events

void set_predict_fail(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (drive >= MAX_DRIVES || !p) return;
  // The monitor counter is raised before the lock is taken; the flags below are then set together
  // under it.
  mp_add(drive, MP_SMART_ERRORS, 1);
  OS_global_lock_guard g;
  // This flag is shared by the drives, while the two below belong to the drive that was named.
  predictive_failure_service_needed = 1;
  p->predictive_failure_detected = 1;
  p->predictive_failure_save_tray_data = 0;
}

void clear_predict_fail(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (drive >= MAX_DRIVES || !p) return;
  mp_set(drive, MP_SMART_ERRORS, 1, 0);
  // Done after the counter is reset, so that the saved record has the new value, and outside the
  // lock because saving waits.
  save_performance_data_locked(drive);
  {
    OS_global_lock_guard g;
    predictive_failure_service_needed = 0;
    p->predictive_failure_detected = 0;
    p->predictive_failure_save_tray_data = 0;
  }
  UART_Print("reboot controller ....required\n");
}

void fail_drive_command(int count, char** words) {
  if (cli_check_invalid_mode()) return;
  // Placeholders keep the parsing safe to run on a short line; the count test below then refuses
  // it.
  const u32 drive = count >= 3 ? static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu)) : 0;
  const u32 reason = count >= 4 ? static_cast<u32>(aton_max(words[3], 0xFF)) : kDefaultFailReason;
  if (count < 3 || cli_number_refused) {
    fail_drive_usage(words);
    return;
  }
  // fail_drive() is lent this record for its work, and it goes back to the pool here whatever the
  // outcome.
  physical_request* r = alloc_physical_request();
  fail_drive(drive, r, reason);
  free_physical_request(r);
}

void set_event_flag(int count, char** words) {
  const u32 value = count == 3 ? static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu)) : 0;
  if (count != 3 || cli_number_refused) {
    event_flag_usage(words);
    return;
  }
  // The same value is set in five event groups. The results are ORed together, so a non-zero
  // status tells that some call returned one, but not which.
  int status = OS_event_flags_set(&IoPathVars.parse_events, value, 0);
  status |= OS_event_flags_set(&IoPathVars.complete_events, value, 0);
  status |= OS_event_flags_set(&PALMgr_Events, value, 0);
  status |= OS_event_flags_set(&Recover_Events, value, 0);
  status |= OS_event_flags_set(&cache.flush_events, value, 0);
  UART_Print("OS_event_flags_set returned status=0x%X\n\n", static_cast<u32>(status));
}

// ---------------------------------------------------------------------------
// "read_phys_block", "start_rpi", "raid_offload", "mark_ure"

void read_phys_block(int count, char** words) {
  // Gathers the words into a command descriptor and leaves the checks of drive and block, the read
  // and the printing to cli_read_physical_block().
  if (cli_check_invalid_mode()) return;
  internal_command_desc d{};
  u32 bytes = BLOCK_BYTES;
  if (count >= 4) {
    d.drive = static_cast<u16>(aton_max(words[2], 0xFFFF));
    d.lba = aton(words[3]);
  }
  if (count >= 5) {
    u64 asked = aton(words[4]);
    // A larger count is cut to one block instead of being refused. It limits the printing; the
    // read itself is for a whole block.
    bytes = asked < BLOCK_BYTES ? static_cast<u32>(asked) : BLOCK_BYTES;
  }
  if (count < 4 || cli_number_refused) {
    read_block_usage(words);
    return;
  }
  char label[40];
  vmk_Snprintf(label, sizeof label, "block=0x%llX", static_cast<unsigned long long>(d.lba));
  (void)cli_read_physical_block(label, &d, bytes);
}

void start_rpi(int count, char** words) {
  // A line without exactly one number gets MAX_LOGICAL_UNITS, which the range test below turns
  // into the usage message.
  const u64 unit = count == 3 ? aton(words[2]) : MAX_LOGICAL_UNITS;
  if (cli_number_refused || unit >= MAX_LOGICAL_UNITS || !unit_configured(static_cast<u32>(unit))) {
    start_rpi_usage(words);
    return;
  }
  // Comes before the checkpoint is moved, so a start that could not be saved changes nothing.
  if (setting_cannot_be_saved("start_rpi")) return;
  {
    OS_global_lock_guard g;
    logical_data* ld = get_logical_data(static_cast<u32>(unit));
    if (!ld) return;
    // Puts the checkpoint at the start of the volume's data on the drives, so that parity is
    // initialised from the beginning.
    ld->rpi_checkpoint = ld->drive_offset;
  }
  UART_Print("Starting RPI for U%02u\n", static_cast<u32>(unit));
  // Requested after the checkpoint is in place and the lock released; the save then records the
  // new checkpoint.
  RPI_handle_unit_request(static_cast<u32>(unit));
  save_ris();
}

void raid_offload(int count, char** words) {
  if (count < 4) return;
  if (count >= 5 && !prefix(words[4], "force")) {
    cli_word_not_taken(words[4]);
    raid_offload_usage(words);
    return;
  }
  const u32 unit = static_cast<u32>(aton_max(words[2], 0xFF));
  const u64 value = aton(words[3]);
  // These refusals print nothing. The unit is checked here, before the lock is taken and any flag
  // is touched.
  if (cli_number_refused || unit >= MAX_LOGICAL_UNITS || !unit_configured(unit)) return;
  if (setting_cannot_be_saved("raid_offload")) return;
  {
    OS_global_lock_guard g;
    logical_data* ld = get_logical_data(unit);
    if (!ld) return;
    // Any non-zero value turns the flag on. The other bits of more_unit_flags are kept in both
    // branches.
    if (value)
      ld->more_unit_flags = static_cast<u8>(ld->more_unit_flags | UNIT_FLAG_RAID_OFFLOAD);
    else
      ld->more_unit_flags = static_cast<u8>(ld->more_unit_flags & ~UNIT_FLAG_RAID_OFFLOAD);
  }
  // Called after the flag has changed and the lock is free, and ahead of the save.
  update_volume_raid_offload(unit);
  save_ris();
  if (count >= 5 && prefix(words[4], "force")) set_volume_accelerated_io_path_enabled(MAX_LOGICAL_UNITS, value != 0);
  UART_Print("Done!\n");
}

void mark_ure_command(int count, char** words) {
  // Marking waits for the drive's media-error record to be saved.
  if (cli_check_invalid_mode()) return;
  if (count < 4) {
    UART_Print("Missing parameter\n");
    mark_ure_usage(words);
    return;
  }
  // Both words are read as hexadecimal, unlike the numbers of most commands here: "10" names drive
  // 16, which the messages show as D016.
  const u32 drive = static_cast<u32>(atoh_max(words[2], 0xFFFFFFFFu));
  const u64 block = atoh(words[3]);
  if (cli_number_refused) {
    mark_ure_usage(words);
    return;
  }
  // A block the drive does not have is refused, not sent to the drive.
  const drive_parms* p = drive < 32 ? drive_record(drive) : nullptr;
  // Blocks count from 0, so a block equal to the capacity is already past the end. A capacity of 0
  // gives nothing to compare with, and the test is skipped.
  if (p && p->capacity && block >= p->capacity) {
    UART_Print("block 0x%llX is past the end of D%03u (0x%llX blocks)\n", static_cast<unsigned long long>(block), drive,
               static_cast<unsigned long long>(p->capacity));
    mark_ure_usage(words);
    return;
  }
  // 4 is the one result reported as a failure.
  if (mark_ure(drive, block) == 4)
    UART_Print("failed to mark URE to D%03u\n", drive);
  else
    UART_Print("mark_ure succeed to drive D%03u \n", drive);
}

}  // namespace

// Reads one whole block, prints the first bytes of it and returns its first four bytes as a
// number. A failure returns 0, which a block that starts with zeros gives too, so callers cannot
// tell the two apart by the result.
u32 cli_read_physical_block(const char* label, internal_command_desc* d, u32 bytes) {
  const u32 drive = d->drive;
  if (!drive_is_present(drive)) {
    UART_Print("  D%03u %s not present\n", drive, label);
    return 0;
  }
  // A block the drive does not have is not sent to it.
  const drive_parms* p = drive_record(drive);
  if (p && p->capacity && d->lba >= p->capacity) {
    UART_Print("  D%03u %s is past the end of the drive (0x%llX blocks)\n", drive, label,
               static_cast<unsigned long long>(p->capacity));
    return 0;
  }
  // A full block is taken even for a short print, because the command transfers BLOCK_BYTES.
  auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, BLOCK_BYTES));
  if (!buffer) {
    UART_Print("  Malloc error\n");
    return 0;
  }
  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_clean_physical_request();
  // Cleared so that the print cannot show what an earlier user left in the memory.
  vmk_Memset(buffer, 0, BLOCK_BYTES);
  // Clears the record up to its built-in list, which is left as it is; sg is pointed at that list
  // just below.
  vmk_Memset(l, 0, offsetof(logical_request, simple_array));
  l->unit = 0xFF;
  l->sg = l->simple_array;
  l->request_type = RT_PHYSICAL;
  l->count = 1;
  l->physical_count = 1;
  r->request_type = PREQ_SCSI;
  // The caller fills in the drive and block; the rest of the descriptor is set here, so values it
  // put in these fields are overwritten.
  d->buffer = reinterpret_cast<uintptr_t>(buffer);
  d->logical = l;
  d->physical = r;
  // The status, the request record and the buffer are read straight after the call, so the command
  // has to be over by then.
  d->wait = 1;
  d->length = BLOCK_BYTES;
  d->flags = ICMD_DATA_IN;
  // READ(10) carries a 32-bit block address. Block 0xFFFFFFFF still uses it, and 0x100000000 needs
  // READ(16).
  d->opcode = static_cast<u8>(d->lba > 0xFFFFFFFFull ? OP_READ_16 : OP_READ_10);
  const u64 status = internal_command(d);
  // A command the stop left out keeps its records and buffer.
  if (internal_command_left_out(r)) return 0;
  u32 result = 0;
  // Values up to 3 are treated as a completed read, and its data is printed.
  if (status > 3) {
    UART_Print("  D%03u %s read error! status=0x%X iop_error=0x%X\n", drive, label, static_cast<u32>(status),
               static_cast<u32>(r->iop_error));
  } else {
    // Up to 16 bytes fit on the label's own line, longer dumps start on a new one, and those over
    // 32 bytes also get an index.
    UART_Print("  D%03u %s: %s", drive, label, bytes <= 16 ? "" : "\n");
    dump_hex(buffer, bytes, DUMP_HEX_WORDS | (bytes > 32 ? static_cast<u32>(DUMP_HEX_INDEX) : 0u));
    vmk_Memcpy(&result, buffer, sizeof result);
  }
  // Success and a read error both come through here, so the two records and the buffer are given
  // back either way.
  free_physical_request(r);
  free_logical_request(l);
  __mem_free(MEM_POOL_SHRAM, buffer);
  return result;
}

void cli_test(int count, char** words, int* lengths) {
  if (count < 2) {
    for (const char* k : test_args) UART_Print("   %s\n", k);
    return;
  }
  // TEST_ARGS stands for an unknown word: form_of() gives it no limit and the switch prints the
  // default message.
  u32 k = TEST_ARGS;
  for (u32 i = 0; i < TEST_ARGS; ++i)
    if (vmk_Strcmp(words[1], test_args[i]) == 0) k = i;
  // Words the keyword does not take refuse the line before anything is
  // read or done.
  const test_form form = form_of(k);
  if (form.most && cli_more_words_than(count, words, form.most)) {
    form.usage(words);
    return;
  }
  switch (k) {
    case T_LOCKUP:
      UART_Print("Controller lockup requested via CLI command\n");
      // No return follows, so this relies on lockup_at() not coming back; if it did, control would
      // run on into the "hang" case.
      lockup_at("cli_test", "cli/cli_test", 608, LU_CLI_FORCED_LOCKUP, 0);
    case T_HANG: hang(count, words); return;
    case T_RESET: reset(count, words); return;
    case T_SLEEP: {
      if (cli_check_invalid_mode()) return;
      if (count < 3) {
        sleep_usage(words);
        return;
      }
      // The sleep counts ticks in 32 bits.
      const u32 seconds = static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu / kTicksPerSecond));
      if (cli_number_refused) {
        sleep_usage(words);
        return;
      }
      UART_Print("Sleeping for %u seconds...", seconds);
      OS_sleep(seconds * kTicksPerSecond);
      UART_Print(" OK\n");
      return;
    }
    case T_ALLOC: cli_test_alloc_free(1, count, words, lengths); return;
    case T_FREE: cli_test_alloc_free(0, count, words, lengths); return;
    case T_PHY_ERROR: cli_test_phy_error(static_cast<u32>(count), words); return;
    case T_BROADCAST_EXPANDER: cli_test_broadcast_expander(static_cast<u32>(count), words); return;
    case T_ERASE:
      // Asked here, before the erase handler sees the words.
      if (cli_check_invalid_mode()) return;
      erase_cli_handler(count, words, lengths);
      return;
    case T_SET_PREDICT_FAIL:
    case T_CLEAR_PREDICT_FAIL: {
      // Clearing saves the drive's monitor data, a wait.
      if (k == T_CLEAR_PREDICT_FAIL && cli_check_invalid_mode()) return;
      const u32 drive = count >= 3 ? static_cast<u32>(aton_max(words[2], 0xFFFFFFFFu)) : MAX_DRIVES;
      if (count >= 3 && cli_number_refused) {
        drive_usage(words);
        return;
      }
      if (count < 3) return;
      if (k == T_SET_PREDICT_FAIL)
        set_predict_fail(drive);
      else
        clear_predict_fail(drive);
      return;
    }
    case T_LREQ_SGL: {
      const u64 type = count == 3 ? aton(words[2]) : 0;
      if (count == 3 && !cli_number_refused)
        check_logicals(type == 2 ? 0 : 1, 0);
      else
        lreq_sgl_usage(words);
      return;
    }
    case T_MEM_MOVE:
      if (!cli_check_invalid_mode()) MEM_Move_Test();
      return;
    case T_FAIL_DRIVE: fail_drive_command(count, words); return;
    case T_SET_EVENT_FLAG: set_event_flag(count, words); return;
    case T_LUMORA_GPIO: UART_Print("This firmware does not support Lumora.\n"); return;
    case T_MAPPER: mapper(count, words); return;
    case T_MEM_DEFRAG:
      MEM_Defrag();
      UART_Print("   OK\n");
      return;
    case T_READ_PHYS_BLOCK: read_phys_block(count, words); return;
    case T_START_RPI: start_rpi(count, words); return;
    case T_RAID_OFFLOAD: raid_offload(count, words); return;
    case T_MARK_URE: mark_ure_command(count, words); return;
    case T_SHOW_ART_ERR_PARAMS: print_artificial_error_params(); return;
    default: UART_Print("   Unrecognized %s parameter, %s\n", words[0], words[1]); return;
  }
}
