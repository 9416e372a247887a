// The overwrite erase: its entries and words, one step over every erase
// queued or running (a piece of each volume and of each drive), the fills
// of a piece, the retries of a failed piece, the restart from the words
// kept in the configuration, and what the rest of the firmware asks of it
// (pending erases, drives being erased, aborts).
#include "bkgnd/erase.h"

#include <initializer_list>

#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "bkgnd/expand_services.h"
#include "bkgnd/surface.h"
#include "bmic/bmic_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/sg.h"
#include "halapi/hal_dma.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/hot_plug.h"
#include "pal/palmgr.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/event_section.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "ris/unit_delete.h"
#include "ris/vol_state.h"
#include "tasks/disk_discovery.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

erase_entry ep_p[ERASE_DRIVES];
erase_entry ep_l[ERASE_UNITS];
u8 erase_needed;
u8 EraseRetry = 10;
u32 EraseRetryInterval;
u32 erase_commands_sent;

namespace {

constexpr u8 kRetries = 10;
constexpr u32 kSaveTicks = 60001;
constexpr u32 kDrivePiece = 256;                 // blocks of a drive's piece
constexpr u32 kFailAfterErase = 131;             // fail_drive's reason
constexpr u32 kAllDrives = 32;                   // configure_drive_cache: every drive
constexpr u32 kAllLeds = 65535;
constexpr u32 kUnitErasePieceType = RT_SCSI | RT_ERASE_ALLOWED | RT_WAITED;  // 0x2810000
constexpr u32 kDriveEraseParentType = RT_ERASE_ALLOWED | RT_WAITED;          // 0x810000
constexpr u8 kNoUnit = 64;
constexpr u8 kRequestRetries = 3;
constexpr u32 kWriteTimeout = 60;

// The pseudo-random fills: the lanes' seeds, the second one moved by the
// piece's first block so that the data depend on where they lie.
constexpr u64 kLfsrFirst = 0xAB196390BDF67899ull;
constexpr u64 kLfsrSecond = 0x1928374699112345ull;

u16 end_form(u16 word, u16 form) { return static_cast<u16>((word & 0x80F8) | form); }

bool save_recent(u32 now) { return last_save_ris_time != 0 && now - last_save_ris_time < kSaveTicks; }

// The member drives of a unit's record, current and pre-expand.
template <class Each>
void each_member(u32 unit, Each&& each) {
  logical_unit* lu = get_logical_unit(unit);
  if (!lu) return;
  for (const logical_data* ld : {&lu->current, &lu->pre_expand}) {
    if (ld->volume_state == VOL_STATE_UNUSED) continue;
    for (u32 i = 0; i < listed_drives(ld); ++i) {
      u32 d = ld->spare_map[ld->drive_list[i]];
      if (d < ERASE_DRIVES) each(d);
    }
  }
}

bool member_of_any_unit(u32 drive) {
  for (u32 u = 0; u < ERASE_UNITS; ++u)
    if (drive_in_unit(drive, u) || drive_in_old_unit(drive, u)) return true;
  return false;
}

// The blocks a drive's overwrite covers: all of them, less the reserved
// area of a drive some unit still keeps its configuration on.
u64 drive_erase_end(u32 drive) {
  const drive_parms* p = drive_record(drive);
  if (!p) return 0;
  u64 end = p->capacity;
  if (member_of_any_unit(drive)) end = end > DRIVE_RESERVED_BLOCKS ? end - DRIVE_RESERVED_BLOCKS : 0;
  return end;
}

u32 percent_of(u64 done, u64 total) { return total ? static_cast<u32>(done * 100 / total) : 100; }

// The next pass starts from block 0 with its percent at 0: a percent left
// from the pass before would be taken for this pass's (the restart resumes
// there, and the overall percent counts it).
void next_pass(erase_entry& e) {
  e.next_block = 0;
  e.word = static_cast<u16>((e.word & ~(ERASE_PERCENT_MASK | ERASE_PASS_MASK)) |
                            ((erase_pass_of(e.word) + 1) << ERASE_PASS_SHIFT));
}

// Moves an erase past the piece that ended at `next`: on in this pass, to
// the next pass, or done. Returns whether the erase is done.
bool advance_erase(erase_entry& e, u64 next, u64 end) {
  OS_global_lock_guard g;
  e.next_block = next;
  if (e.next_block < end) {
    e.word = erase_with_percent(e.word, percent_of(e.next_block, end));
  } else if (erase_pass_of(e.word) + 1 >= erase_passes_of(e.word)) {
    e.word = end_form(e.word, ERASE_DONE_FORM);
    return true;
  } else {
    next_pass(e);
  }
  return false;
}

// The four-lane stream of the pseudo-random fills, made by the processor:
// word 4j + l is lane l's j-th value; next = (x >> 1) | ((x0^x1^x2^x22) << 31).
void lfsr_fill(u32* words, u64 count, u64 first, u64 second, bool inverted) {
  u32 lane[4] = {static_cast<u32>(first), static_cast<u32>(first >> 32), static_cast<u32>(second),
                 static_cast<u32>(second >> 32)};
  for (u64 i = 0; i < count; ++i) {
    u32& x = lane[i & 3];
    words[i] = inverted ? ~x : x;
    u32 bit = (x ^ (x >> 1) ^ (x >> 2) ^ (x >> 22)) & 1u;
    x = (x >> 1) | (bit << 31);
  }
}

bool unit_erase_running_in_array(u32 unit) {
  u8 array = unit_to_array[unit];
  for (u32 u = 0; u < ERASE_UNITS; ++u)
    if (u != unit && unit_to_array[u] == array && erase_state_of(ep_l[u].word) == ERASE_RUNNING &&
        get_logical_data(u))
      return true;
  return false;
}

void unit_state_after(u32 unit) {
  update_logical_unit_state(unit);
  if (get_logical_volume_state(unit) == VOL_STATE_NEEDS_REBUILD) rebuild_needed = 1;
}

// A unit's erase or a drive's: what a failed piece touches.
struct erase_target {
  bool unit;
  u32 number;
  static erase_target of_unit(u32 u) { return {true, u}; }
  static erase_target of_drive(u32 d) { return {false, d}; }
  erase_entry& entry() const { return unit ? ep_l[number] : ep_p[number]; }
  u32 drives() const { return unit ? kAllDrives : number; }  // the write caches set up again
  u32 leds() const { return unit ? kAllLeds : number; }
  void store() const {
    if (unit)
      erase_store_unit_word(number);
    else
      erase_store_drive_word(number);
  }
};

// A piece that failed at `block`: it is tried again after the retry
// interval, or, with no retry left, the erase fails (reason 105). Returns
// true (the step's last piece failed).
bool piece_failed(const erase_target& t, u64 block) {
  UART_Print(t.unit ? "FAILED: LOGICAL ERASE ERROR" : "PHYSICAL ERASE ERROR");
  if (EraseRetry == 0) {
    {
      OS_global_lock_guard g;
      t.entry().word = end_form(t.entry().word, ERASE_FAILED_FORM);
    }
    configure_drive_cache(t.drives(), nullptr, nullptr);
    if (t.unit) unit_state_after(t.number);
    update_drive_leds(t.leds());
    if (t.unit) {
      UART_Print("FAILED: Erase logical drive U%02u, block=0x%llX\n", t.number, static_cast<unsigned long long>(block));
    } else {
      UART_Print("FAILED: D%03u Physical drive erase\n", t.number);
      erase_mark_drive(t.number);
    }
  }
  t.store();
  return true;
}

// One piece of a unit's erase; true when the piece failed.
bool unit_piece(u32 unit, logical_data* ld, bool* worked) {
  erase_entry& e = ep_l[unit];
  if (erase_state_of(e.word) == ERASE_QUEUED) {
    if (unit_erase_running_in_array(unit)) return false;
    {
      OS_global_lock_guard g;
      e.next_block = 0;
      e.word = static_cast<u16>((e.word & 0x80E0) | ERASE_RUNNING);
      if (ld->volume_state != VOL_STATE_FAILED && ld->volume_state != VOL_STATE_ERASING)
        change_volume_state(unit, VOL_STATE_ERASING);
    }
    invalidate_cache_for_volume(unit);
    configure_drive_cache(kAllDrives, nullptr, nullptr);
    update_drive_leds(kAllLeds);
    UART_Print("Erase starting, logical drive U%02u\n", unit);
  }
  if (erase_state_of(e.word) != ERASE_RUNNING) return false;
  *worked = true;
  if (ld->volume_state == VOL_STATE_FAILED) {
    {
      OS_global_lock_guard g;
      e.word = end_form(e.word, ERASE_DEVICE_FAILED_FORM);
    }
    UART_Print("Erase terminated due to failed volume, logical drive U%02u\n", unit);
    erase_store_unit_word(unit);
    return false;
  }

  const u64 size = ld->blocks_on_volume;
  u64 block = e.next_block;
  u32 n = 0;
  u8 status = 0;
  if (block < size) {
    u64 row = ld->blocks_per_row ? ld->blocks_per_row : 1;
    n = static_cast<u32>(size - block < row ? size - block : row);
    logical_request* l = alloc_logical_request();
    xrram_descriptor* descriptor = nullptr;
    void* buffer = XRRAM_Alloc(n, &descriptor, 1);
    erase_fill_pattern_buffer(buffer, n, e.word, block);
    vmk_Memset(l, 0, sizeof *l);
    l->Command = LCMD_WRITE_VERIFY;
    l->unit = static_cast<u8>(unit);
    l->block = block;
    l->count = n;
    l->request_type = kUnitErasePieceType;
    l->parent = nullptr;
    l->wake_id = TASK_BKGND;
    l->retry_count = kRequestRetries;
    l->fatal_phys_drive = 0xFF;
    l->Status = 0;
    l->sg = l->simple_array;
    l->sg_count = 1;
    u64 address = reinterpret_cast<uintptr_t>(buffer);
    l->simple_array[0] = {static_cast<u32>(address), static_cast<u32>(address >> 32), n * 512u, 0};
    ++erase_commands_sent;
    execute_logical_request(l);
    if (wait_for_own_requests(&l->physical_count)) return false;  // stopping: the drives keep it
    status = l->Status;
    XRRAM_Free(descriptor);
    free_logical_request(l);
  }
  // The unit may have been deleted or its erase stopped while the piece ran.
  if (erase_state_of(e.word) != ERASE_RUNNING) return false;

  if (status >= LSTATUS_FAILED) return piece_failed(erase_target::of_unit(unit), block);

  const bool finished = advance_erase(e, block + n, size);
  erase_store_unit_word(unit);
  if (!finished) return false;
  configure_drive_cache(kAllDrives, nullptr, nullptr);
  if (e.word & ERASE_FINALLY) {
    UART_Print("Deleting erased logical drive U%02u\n", unit);
    // The deletion's own bookkeeping (configured drives, arrays, the save)
    // goes with it.
    if (get_logical_volume_state(unit) != VOL_STATE_UNUSED) ris_delete_unit(unit, 0);
  } else {
    surface_scan_force_complete_for_logical(unit);
    unit_state_after(unit);
  }
  update_drive_leds(kAllLeds);
  UART_Print("Erase complete, logical drive U%02u\n", unit);
  erase_store_unit_word(unit);
  return false;
}

// A drive's erase finished after a sanitize: the drive is started again
// and probed, then failed or left offline as the request said.
void sanitize_finished(u32 drive, drive_parms* p) {
  xrram_descriptor* descriptor = nullptr;
  u8* buffer = static_cast<u8*>(XRRAM_Alloc(2, &descriptor, 1));
  physical_request* r = alloc_physical_request();
  logical_request* l = alloc_logical_request();
  {
    OS_global_lock_guard g;
    p->drive_present = 1;
    p->erase_state = SANITIZE_IDLE;
    p->sanitize_flags = 0;
    p->sanitize_percent = 0;
  }
  restart_drive(drive, buffer, r);
  erase_store_drive_word(drive);
  if (PALDeviceType(drive) == PAL_DEVICE_SAS) erase_sense_sanitize_support_SAS(r, l, buffer, drive);
  configure_drive_cache(drive, nullptr, nullptr);
  if (ep_p[drive].word & ERASE_FINALLY) {
    UART_Print("Failing drive D%03u after sanitizing as preset requirement\n", drive);
    fail_drive(drive, r, kFailAfterErase);
  } else {
    UART_Print("Drive D%03u goes offline after sanitizing\n", drive);
    drive_go_offline(drive, OFFLINE_ERASE);
  }
  save_ris_needed = 1;
  UART_Print("D%03u Physical drive erase complete\n", drive);
  free_logical_request(l);
  free_physical_request(r);
  XRRAM_Free(descriptor);
}

// One piece of a drive's erase; true when the piece failed.
bool drive_piece(u32 drive, logical_request* parent, void* buffer, bool* worked) {
  erase_entry& e = ep_p[drive];
  drive_parms* p = drive_record(drive);
  if (!p) return false;
  if (erase_state_of(e.word) == ERASE_QUEUED) {
    {
      OS_global_lock_guard g;
      e.next_block = 0;
      e.word = static_cast<u16>((e.word & 0x80E0) | ERASE_RUNNING);
    }
    if (p->drive_present && (p->erase_state == SANITIZE_IDLE || p->erase_state == SANITIZE_NOT_POSSIBLE)) {
      physical_request* r = alloc_physical_request();
      save_acl_data(drive, r, OFFLINE_ERASE);
      free_physical_request(r);
      configure_drive_cache(drive, nullptr, nullptr);
    }
    update_drive_leds(drive);
    UART_Print("Erase starting, physical drive D%03u\n", drive);
  }
  if (erase_state_of(e.word) != ERASE_RUNNING) return false;
  *worked = true;
  const bool sanitizing = is_drive_params_set_for_sanitizing(drive);
  if (!p->drive_present && !sanitizing) {
    {
      OS_global_lock_guard g;
      e.word = end_form(e.word, ERASE_DEVICE_FAILED_FORM);
    }
    UART_Print("Erase terminated (drive failed), physical drive D%03u\n", drive);
    erase_mark_drive(drive);
    erase_store_drive_word(drive);
    return false;
  }

  if (p->sanitize_capabilities &&
      ((p->sanitize_flags & SANITIZE_FLAG_REQUESTED) || p->erase_state == SANITIZE_RESUMED)) {
    if (!startup_discovery_complete || p->erase_state == SANITIZE_HELD) return false;
    u32 status = sanitize_drive(drive, p->sanitize_capabilities);
    if (status > 3 || erase_state_of(e.word) != ERASE_COMPLETE || erase_percent_of(e.word) < 100) return false;
    sanitize_finished(drive, p);
    return false;
  }

  const u64 end = drive_erase_end(drive);
  const u64 block = e.next_block;
  u32 n = 0;
  u8 status = 0;
  if (block < end) {
    n = static_cast<u32>(end - block < kDrivePiece ? end - block : kDrivePiece);
    erase_fill_pattern_buffer(buffer, n, e.word, block);
    physical_request* r = alloc_clean_physical_request();
    r->originator_code = ORIG_INTERNAL_COMMAND;
    r->operation_type = DISK_OPERATION;
    r->drive = static_cast<u8>(drive);
    r->actual_drive = static_cast<u16>(drive);
    r->timeout_value = kWriteTimeout;
    r->block = block;
    build_cdb(0x30, r, block, n, TRANSFER_TO_DRIVE);
    physical_transfer_block& t = r->physical_transfer;
    u64 address = reinterpret_cast<uintptr_t>(buffer);
    t.sg[0] = sg_descriptor{static_cast<u32>(address), static_cast<u32>(address >> 32), n * 512u, 0};
    t.sg_count = 1;
    t.bytes_to_transfer = n * 512u;
    r->logical = parent;
    {
      OS_global_lock_guard g;
      __atomic_add_fetch(&parent->physical_count, 1, __ATOMIC_SEQ_CST);
      ++erase_commands_sent;
      queue_elevator_request(r);
    }
    if (wait_for_own_requests(&parent->physical_count)) return false;  // stopping: the drive keeps it
    status = r->driver_status;
    free_physical_request(r);
  }
  // A host abort, a drive failure or a clear may have come while the piece
  // was out: the word they left stands.
  if (erase_state_of(e.word) != ERASE_RUNNING) return false;

  if (status >= 4) return piece_failed(erase_target::of_drive(drive), block);

  const bool finished = advance_erase(e, block + n, end);
  // The configuration is saved when a pass ends; between, the step's own
  // save at most once a minute keeps the word.
  if (block + n >= end) save_ris_needed = 1;
  erase_store_drive_word(drive);
  if (finished) {
    configure_drive_cache(drive, nullptr, nullptr);
    if (e.word & ERASE_FINALLY) {
      physical_request* r = alloc_physical_request();
      fail_drive(drive, r, kFailAfterErase);
      free_physical_request(r);
    }
    update_drive_leds(drive);
    UART_Print("D%03u Physical drive erase complete\n", drive);
    erase_mark_drive(drive);
  }
  return false;
}

bool any_drive_erase(void) {
  for (const erase_entry& e : ep_p)
    if (erase_state_of(e.word) == ERASE_QUEUED || erase_state_of(e.word) == ERASE_RUNNING) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Words kept in the configuration

void erase_store_drive_word(u32 drive) {
  if (!global_ris || drive >= ERASE_DRIVES) return;
  OS_global_lock_guard g;
  global_ris->disk.erase[drive] = ep_p[drive].word;
}

void erase_store_unit_word(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  if (!lu) return;
  OS_global_lock_guard g;
  lu->current.erase_word = ep_l[unit].word;
  if (expand_pending(unit)) lu->pre_expand.erase_word = ep_l[unit].word;
}

void erase_mark_drive(u32 drive) {
  if (drive < ERASE_DRIVES) pdd[drive].erase_mark = 1;
}

// ---------------------------------------------------------------------------
// Questions of the rest of the firmware

u32 is_erase_needed(void) { return erase_needed; }

u32 erase_pending(u32 unit) {
  if (unit == ERASE_ANY_UNIT) {
    for (const erase_entry& e : ep_l)
      if (erase_in_progress(e.word)) return 1;
    return 0;
  }
  return unit < ERASE_UNITS && erase_in_progress(ep_l[unit].word) ? 1 : 0;
}

u32 drive_being_erased(u32 drive) {
  if (drive >= ERASE_DRIVES) return 0;
  if (erase_state_of(ep_p[drive].word) == ERASE_RUNNING) return 1;
  for (u32 u = 0; u < ERASE_UNITS; ++u) {
    if (erase_state_of(ep_l[u].word) != ERASE_RUNNING) continue;
    if (get_logical_volume_state(u) == VOL_STATE_FAILED) continue;
    if (drive_in_unit(drive, u) || drive_in_old_unit(drive, u)) return 1;
  }
  return 0;
}

u16 erase_adjust_percent_complete(u16 word) {
  u32 pattern = erase_pattern_of(word), percent = erase_percent_of(word);
  if (erase_state_of(word) < ERASE_RUNNING || percent > 100 || (pattern != 2 && pattern != 3)) return word;
  u32 overall = (percent + erase_pass_of(word) * 100) * 100 / (pattern * 100);
  return erase_with_percent(word, overall > 100 ? 100 : overall);
}

void erase_fill_pattern_buffer(void* buffer, u32 blocks, u16 word, u64 block) {
  const u32 bytes = blocks * 512;
  const u32 pattern = erase_pattern_of(word), pass = erase_pass_of(word);
  // The engine's LFSR fills reach only module memory; the piece's buffer
  // is transfer memory, so the processor makes the same stream.
  if ((pattern == 2 && pass == 0) || (pattern == 3 && pass <= 1)) {
    lfsr_fill(static_cast<u32*>(buffer), bytes / 4, kLfsrFirst, kLfsrSecond + block, pattern == 3 && pass == 0);
    return;
  }
  hal_status_record record{};
  record.sequence_count = 1;
  if (HAL_API_DMA_PatternFill(DMA_WAIT, 0, 0, reinterpret_cast<uintptr_t>(buffer), bytes,
                              as_dma_record(&record)) != 0 ||
      (record.status & HAL_STATUS_DMA_ERROR))
    vmk_Memset(buffer, 0, bytes);
}

// ---------------------------------------------------------------------------
// The step

void erase(void) {
  u32 now = OS_time_get();
  if (now < EraseRetryInterval) {
    if (!(erase_needed && save_recent(now))) save_ris();
    // Nothing to do until the retry time: time must be let pass.
    OS_sleep(1);
    return;
  }
  bool worked = false, last_failed = false;
  const u32 sent = erase_commands_sent;

  for (u32 u = 0; u < ERASE_UNITS; ++u) {
    logical_data* ld = get_logical_data(u);
    if (!ld || !erase_in_progress(ep_l[u].word)) continue;
    bool w = false;
    bool failed = unit_piece(u, ld, &w);
    if (w) {
      worked = true;
      last_failed = failed;
    }
    if (tasks_told_to_stop()) return;
  }

  if (any_drive_erase()) {
    logical_request* parent = alloc_logical_request();
    vmk_Memset(parent, 0, sizeof *parent);
    parent->unit = kNoUnit;
    parent->request_type = kDriveEraseParentType;
    parent->wake_id = TASK_BKGND;
    parent->fatal_phys_drive = 0xFF;
    xrram_descriptor* descriptor = nullptr;
    void* buffer = XRRAM_Alloc(kDrivePiece, &descriptor, 1);
    for (u32 d = 0; d < ERASE_DRIVES; ++d) {
      if (!erase_in_progress(ep_p[d].word)) continue;
      bool w = false;
      bool failed = drive_piece(d, parent, buffer, &w);
      if (w) {
        worked = true;
        last_failed = failed;
      }
      // Stopping: a piece still out keeps its buffer and its parent.
      if (tasks_told_to_stop()) return;
    }
    XRRAM_Free(descriptor);
    free_logical_request(parent);
  }
  {
    OS_global_lock_guard g;
    if (!erase_sanitize_needed()) erase_needed = static_cast<u8>(erase_needed & ~ERASE_NEEDED_SANITIZE);
  }

  now = OS_time_get();
  if (!worked) {
    OS_global_lock_guard g;
    erase_needed = static_cast<u8>(erase_needed & ~ERASE_NEEDED_OVERWRITE);
    EraseRetry = kRetries;
    EraseRetryInterval = 0;
  } else if (last_failed) {
    EraseRetryInterval = now + (12u - EraseRetry) * 100u;
    UART_Print("; ERASE RETRY = %u\n", EraseRetry);
    if (EraseRetry) --EraseRetry;
  } else {
    EraseRetry = kRetries;
  }
  if (!(erase_needed && save_recent(now))) save_ris();
  // Only waits (a sanitize between polls, one held until discovery ends):
  // the processor is given up for a tick.
  if (erase_commands_sent == sent) OS_sleep(1);
}

// ---------------------------------------------------------------------------
// Restart

void erase_restart(void) {
  if (!global_ris) return;
  EraseRetryInterval = 0;
  EraseRetry = kRetries;
  bool needed = false;
  for (u32 u = 0; u < ERASE_UNITS; ++u) {
    logical_data* ld = get_logical_data(u);
    erase_entry& e = ep_l[u];
    if (!ld) continue;
    if (ld->volume_state == VOL_STATE_UNUSED) {
      OS_global_lock_guard g;
      e.word = 0;
      e.next_block = 0;
      erase_store_unit_word(u);
      continue;
    }
    {
      OS_global_lock_guard g;
      e.word = ld->erase_word;
      e.next_block = 0;
    }
    if (!erase_in_progress(e.word)) continue;
    u64 at = ld->blocks_on_volume * erase_percent_of(e.word) / 100;
    u32 strip = ld->distribution_factor ? ld->distribution_factor : 1;
    {
      OS_global_lock_guard g;
      e.next_block = at - at % strip;
      erase_needed = static_cast<u8>(erase_needed | ERASE_NEEDED_OVERWRITE);
    }
    UART_Print("Resuming erase, logical drive U%02u\n", u);
    each_member(u, [](u32 d) { erase_mark_drive(d); });
    needed = true;
  }
  for (u32 d = 0; d < ERASE_DRIVES; ++d) {
    drive_parms* p = drive_record(d);
    erase_entry& e = ep_p[d];
    {
      OS_global_lock_guard g;
      e.word = global_ris->disk.erase[d];
      e.next_block = 0;
    }
    if (!p) continue;
    const u8 s = p->erase_state;
    if (s == SANITIZE_REQUESTED || s == SANITIZE_RUNNING || s == SANITIZE_RESUMED) {
      {
        OS_global_lock_guard g;
        e.word = static_cast<u16>((e.word & 0xFF60) | 0x9A);
        erase_needed = static_cast<u8>(erase_needed | ERASE_NEEDED_SANITIZE);
        p->drive_present = 0;
      }
      erase_store_drive_word(d);
      needed = true;
      continue;
    }
    if ((e.word & 0x87) == 0x82 && (p->sanitize_capabilities & SANITIZE_BLOCK_ERASE)) {
      // The sanitize ended while the controller was away: the same drive
      // (by its serial number) is taken as erased.
      if (vmk_Memcmp(p->serial_number, global_ris->disk.device[d].serial_number,
                     sizeof global_ris->disk.device[d].serial_number) == 0) {
        {
          OS_global_lock_guard g;
          e.word = static_cast<u16>((e.word & ~ERASE_STATE_MASK) | ERASE_COMPLETE);
        }
        configure_drive_cache(d, nullptr, nullptr);
        erase_store_drive_word(d);
        drive_go_offline(d, OFFLINE_ERASE);
        needed = true;
      }
      continue;
    }
    if (erase_in_progress(e.word)) {
      u64 end = drive_erase_end(d);
      {
        OS_global_lock_guard g;
        e.next_block = end * erase_percent_of(e.word) / 100;
        erase_needed = static_cast<u8>(erase_needed | ERASE_NEEDED_OVERWRITE);
      }
      UART_Print("Resuming erase, physical drive D%03u\n", d);
      erase_mark_drive(d);
      drive_go_offline(d, OFFLINE_ERASE);
      needed = true;
    } else if (erase_state_of(e.word) == ERASE_COMPLETE) {
      drive_go_offline(d, OFFLINE_ERASE);
      needed = true;
    }
  }
  if (needed) update_drive_leds(kAllLeds);
}

// ---------------------------------------------------------------------------
// Aborts

void erase_abort(u32 unit, u32 drive, u32 reason) {
  const bool clears = reason == ERASE_REASON_HOT_PLUG || reason == ERASE_REASON_NEW_LAYOUT;
  if (drive == ERASE_UNIT_ENTRY) {
    if (unit >= ERASE_UNITS) return;
    erase_entry& e = ep_l[unit];
    u8 s = erase_state_of(e.word);
    if (s == ERASE_NONE) return;
    {
      OS_global_lock_guard g;
      if (s != ERASE_COMPLETE) e.word = static_cast<u16>((e.word & 0x80FF) | ((reason & 0x7F) << ERASE_PERCENT_SHIFT));
      if (clears)
        e.word = static_cast<u16>(e.word & ~ERASE_STATE_MASK);
      else if (s != ERASE_COMPLETE)
        e.word = static_cast<u16>((e.word & ~ERASE_STATE_MASK) | ERASE_FAILED);
    }
    if (clears)
      UART_Print("Erase state cleared (reason %u), logical drive U%02u\n", reason, unit);
    else if (s != ERASE_COMPLETE)
      UART_Print("FAILED: Erase (reason %u), logical drive U%02u\n", reason, unit);
    if (logical_unit* lu = get_logical_unit(unit)) {
      OS_global_lock_guard g;
      lu->current.erase_word = e.word;
      lu->pre_expand.erase_word = e.word;
    }
    each_member(unit, [](u32 d) { erase_mark_drive(d); });
    return;
  }
  if (drive >= ERASE_DRIVES) return;
  erase_entry& e = ep_p[drive];
  u8 s = erase_state_of(e.word);
  if (s == ERASE_NONE) return;
  if (is_drive_params_set_for_sanitizing(drive)) {
    sob_info("Will not abort erase task on sanitizing drive D%03u\n", drive);
    return;
  }
  {
    OS_global_lock_guard g;
    if (s != ERASE_COMPLETE) e.word = static_cast<u16>((e.word & 0x80FF) | ((reason & 0x7F) << ERASE_PERCENT_SHIFT));
    if (clears)
      e.word = static_cast<u16>(e.word & ~ERASE_STATE_MASK);
    else if (s != ERASE_COMPLETE)
      e.word = static_cast<u16>((e.word & ~ERASE_STATE_MASK) | ERASE_FAILED);
  }
  if (clears) {
    UART_Print("Erase state cleared (reason %u), physical drive D%03u\n", reason, drive);
    drive_go_online(drive);
  } else if (s != ERASE_COMPLETE) {
    UART_Print("FAILED: Erase (reason %u), physical drive D%03u\n", reason, drive);
  }
  erase_store_drive_word(drive);
  erase_mark_drive(drive);
}
