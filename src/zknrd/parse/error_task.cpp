// The ERROR task: its queue of failed drive requests, its records, and the
// walk of one failed request through retries, regeneration from the unit's
// redundancy, media-error remapping and the final status it is completed
// with.
#include "parse/error_task.h"

#include "raid/regeneration.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/sg.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "halapi/hal_timer.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "parse/host_services.h"
#include "parse/recover_internal.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_error_recovery.h"
#include "raid/layout.h"
#include "raid/raid_api.h"
#include "raid/stripe_lock.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "scsi/sense.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

u32 Recover_Events;
logical_request* recover_logical;
physical_request* recover_physical;
physical_request* regen_request[REGEN_REQUEST_COUNT];
void* recovery_buffer_address;
void* recovery_read_address;
u32 recovery_read_buffer_size;
void* recovery_non_xor_buffer;

physical_request* ure_physical_block_request;
void* ure_recovery_phys_block_buffer;
void* err_task_vc_registers;
void* err_task_tray_data;
physical_request* last_failed_request;
physical_request* active_recover_request;
u32 active_recover_start_time;
u32 recover_requests_total;
u32 recover_status;
u32 last_expander_check_time;
physical_request* recover_q_head;
physical_request* recover_q_tail;

namespace {

constexpr u8 kNoUnit = 64;
constexpr u8 kNotRegenerable = 255;
constexpr u32 kRecoveredErrorsFail = 1u << 21;  // request_type: recovered errors count as failures
constexpr u32 kNoRemapOption = 1u << 0;         // diags_options: media errors are not remapped
constexpr u32 kNoRecoveredAfterFail = 1u << 8;  // diags_options: a drive failed by a remap fails the read
constexpr u8 kNotRegenerated = 0x80;            // driver_status bit: the data was not rebuilt
constexpr u8 kMediumNoted = 0x08;               // driver_status bit: a medium error or a retry marked it

// What one pass of the task keeps about its request.
struct recovery_pass {
  physical_request* r;
  logical_request* l;
  logical_data* ld;
  u8 unit;
  bool not_regenerated;
  bool locked;         // a stripe lock for the request's range was taken here
  bool regenerated;    // the regeneration of step 8 succeeded
};

void queue_tail(physical_request* r) {
  r->next_recover = nullptr;
  bool was_empty = recover_q_head == nullptr;
  if (was_empty)
    recover_q_head = r;
  else
    recover_q_tail->next_recover = r;
  recover_q_tail = r;
  if (was_empty) OS_event_flags_set(&Recover_Events, EVENT_SLOT_ERROR, 0);
}

// The task's own requests must never come back to it: they finish here.
void complete_request(physical_request* r) {
  OS_global_lock_guard g;
  to_completion_task(r);
}

bool unit_redundant(const logical_data* ld) { return ld && ld->fault_tolerance != 0; }
bool unit_failed(const logical_data* ld) { return ld && ld->volume_state == VOL_STATE_FAILED; }

// The write of a volume write that the failed read belongs to (step 9).
physical_request* sequence_write(physical_request* r) {
  physical_request* s = r->sequence;
  return s && s != r && scsi_is_write(s->cdb[0]) ? s : nullptr;
}

// A failed read of a read-modify-write whose write will overwrite the
// unreadable block anyway counts as recovered; the write is marked so that
// the parity it makes is rebuilt.
void overwrite_rule(recovery_pass& p, u8 mark, bool remark) {
  physical_request* r = p.r;
  logical_request* l = p.l;
  if (r->originator_code != ORIG_HOST_IO || unit_failed(p.ld) || !l) return;
  if (l->Command != LCMD_WRITE && l->Command != LCMD_WRITE_VERIFY) return;
  u8 ft = p.ld ? p.ld->fault_tolerance : 0;
  if (ft != 1 && ft != 3 && ft != 5) return;
  if (!scsi_is_read(r->cdb[0])) return;
  physical_request* s = sequence_write(r);
  if (!s) return;
  if (s->operation_type == DISK_OPERATION) {
    UART_Print("QPSR: URE overwrite handling triggered.\n");
    s->operation_type = mark;
    r->driver_status = 2;
  } else if (s->operation_type >= RECOVER_OPERATION) {
    if (remark) s->operation_type = mark;
    r->driver_status = 2;
  }
}

void fail_answering_drive(physical_request* r, u32 reason) { recovery_fail_drive(answering_drive(r), r, reason); }

// The read's block-by-block search for the block a drive would not name.
bool find_unreadable_block(recovery_pass& p) {
  physical_request* r = p.r;
  u32 drive = answering_drive(r);
  drive_parms* dp = drive_record(drive);
  if (!dp) return false;
  u64 first = cdb_block(r->cdb);
  u32 count = cdb_count(r->cdb);
  dp->disable_read_ahead = 1;
  configure_drive_cache(drive, nullptr, nullptr);
  bool found = false;
  for (u32 i = 0; i < count && !found; ++i) {
    physical_request* q = ure_physical_block_request;
    if (recovery_block_io(q, drive, first + i, recovery_non_xor_buffer, false, 1) < 4) continue;
    u8 key, asc;
    get_sense_info(q, &key, &asc, nullptr, nullptr, nullptr);
    if (key != SENSE_MEDIUM_ERROR || asc != 0x11) continue;
    u64 bad = first + i;
    u8* s = &r->iop_sense_byte_0;
    if ((s[0] & 0x7F) == 0x72 || (s[0] & 0x7F) == 0x73) {
      // An information descriptor as the first descriptor.
      u8* d = s + 8;
      d[0] = 0x00;
      d[1] = 0x0A;
      d[2] = 0x80;
      d[3] = 0;
      for (int b = 0; b < 8; ++b) d[4 + b] = static_cast<u8>(bad >> (56 - 8 * b));
      if (s[7] < 12) s[7] = 12;
    } else {
      s[0] |= 0x80;
      for (int b = 0; b < 4; ++b) s[3 + b] = static_cast<u8>(bad >> (24 - 8 * b));
    }
// The console prints "%08p" as the kernel does; the compiler's check does
// not know that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    sob_alert("PR 0x%08p D%03u Unrecovered read LBA=0x%llX\n", static_cast<void*>(r), drive,
              static_cast<unsigned long long>(bad));
#pragma GCC diagnostic pop
    found = true;
  }
  dp->disable_read_ahead = 0;
  configure_drive_cache(drive, nullptr, nullptr);
  return found;
}

// Takes the request's stripe lock if it has none; false when the request
// went back on the queue.
bool lock_for(recovery_pass& p) {
  if (p.locked || p.r->originator_code != ORIG_HOST_IO || !p.ld) return true;
  {
    // A request whose logical request already holds its range (a verify,
    // a read-modify-write) needs no lock of its own.
    OS_global_lock_guard g;
    stripe_lock* held = stripe_locked_internal(p.l->block, p.l->count, p.unit, p.ld);
    if (held && held->owner == p.l) return true;
  }
  if (regen_lock_stripe(p.r, p.ld, 1)) return false;
  p.locked = regen_lock_taken;
  return true;
}

// The result of a remap (or of its failure) on the request.
void after_remap(recovery_pass& p, u32 result, u8 key) {
  physical_request* r = p.r;
  logical_data* ld = p.ld;
  auto recovered_if_redundant = [&] {
    if (unit_redundant(ld) && !unit_failed(ld) && p.regenerated &&
        !(IoPathVars.diags_options & kNoRecoveredAfterFail))
      r->driver_status = 2;
  };
  if (result == 1) {
    // A remap writes the block's rebuilt old data back, never a write's new
    // data: a failed write stays failed for the final status to retry or
    // report. A verify counts as recovered only when its blocks were
    // rebuilt, not made unreadable.
    if (r->driver_status > 2 && cdb_is_verify(r->cdb[0]) && remap_blocks_marked == 0) r->driver_status = 2;
    bool medium = key == SENSE_MEDIUM_ERROR;
    overwrite_rule(p, medium ? RECOVER_OPERATION : RECOVER_OPERATION_POTENTIAL, medium);
  } else if (result == 2) {
    mp_add(answering_drive(r), MP_REMAP_FAILED, 1);
    fail_answering_drive(r, FAIL_REMAP_IMPOSSIBLE);
    recovered_if_redundant();
  } else if (scsi_is_write(r->cdb[0])) {
    u32 status = retry_request(r, recover_physical);
    if (status >= 3) {
      process_errors(r, ld, recover_physical);
      if (r->driver_status >= 3) {
        mp_add(answering_drive(r), MP_REMAP_WRITE_FAILED, 1);
        fail_answering_drive(r, FAIL_REMAP_WRITE_RETRY);
        recovered_if_redundant();
      }
    } else {
      r->driver_status = 2;
    }
  }
  mp_add(answering_drive(r), MP_REMAPPED, 1);
  if (p.l) {
    OS_global_lock_guard g;
    ++p.l->retry_count;
  }
}

// Step 10: a media error on a block that can be rebuilt and written again.
// False when the request went back on the queue.
bool treat_media_error(recovery_pass& p) {
  physical_request* r = p.r;
  if (r->iop_error != IOP_CHECK_CONDITION) return true;
  u8 key, asc, ascq, valid;
  u64 info;
  get_sense_info(r, &key, &asc, &ascq, &valid, &info);
  bool recovered_fail = key == SENSE_RECOVERED_ERROR && p.l && (p.l->request_type & kRecoveredErrorsFail);
  bool aborted_medium = key == SENSE_ABORTED_COMMAND && asc == 0x11;
  bool remappable_asc = asc == 0x03 || asc == 0x0C || (asc >= 0x10 && asc <= 0x14) || asc == 0x16 || asc == 0x17 ||
                        asc == 0x18;
  if (!aborted_medium && !((key == SENSE_MEDIUM_ERROR || recovered_fail) && remappable_asc)) return true;

  u8 op = r->cdb[0];
  u32 drive = answering_drive(r);
  bool sata_search = PALDeviceType(drive) == PAL_DEVICE_SATA && p.l && (p.l->request_type & RT_RETRIED);
  if ((!valid || key == SENSE_ABORTED_COMMAND || sata_search) && (scsi_is_read(op) || cdb_is_verify(op)) &&
      asc == 0x11 && ascq != 0xEE) {
    if (!find_unreadable_block(p)) return true;
    get_sense_info(r, &key, &asc, &ascq, &valid, &info);
  }
  if (!valid || !global_ris || !p.ld) return true;
  u8 state = p.ld->unit_drive_state[r->drive];
  if (state != 0 && state != 2) return true;
  bool read_ok = scsi_is_read(op) && (r->driver_status < 3 || unit_redundant(p.ld) || recovered_fail);
  if (!read_ok && !scsi_is_write(op) && !cdb_is_verify(op)) return true;
  if (IoPathVars.diags_options & kNoRemapOption) return true;
  u64 first = cdb_block(r->cdb);
  u64 last = first + cdb_count(r->cdb) - 1;
  if (info < first || info > last) return true;
  if (!lock_for(p)) return false;
  {
    OS_global_lock_guard g;
    remap_record m = remap_record_of(&global_ris->array_config);
    *m.pending = 1;
    *m.unit = p.unit;
    *m.record = 0;
    *m.drive = static_cast<u8>(drive);
    m.list[0] = info;
    *m.listed = 1;
    *m.done = 0;
  }
  u32 result = remap_listed_sectors(op, p.ld, first, last, r->parity_group_number);
  after_remap(p, result, key);
  return true;
}

bool refused_as_built(physical_request* r) {
  if (r->iop_error != IOP_CHECK_CONDITION) return false;
  u8 key, asc;
  get_sense_info(r, &key, &asc, nullptr, nullptr, nullptr);
  return key == SENSE_ILLEGAL_REQUEST && asc == ASC_INVALID_FIELD_IN_CDB;
}

// Step 12: the status the request is completed with.
void final_status(recovery_pass& p) {
  physical_request* r = p.r;
  if (r->driver_status <= 2) return;
  if (p.l) p.l->fatal_phys_drive = static_cast<u8>(answering_drive(r));
  if (p.not_regenerated) {
    u8 key;
    get_sense_info(r, &key, nullptr, nullptr, nullptr, nullptr);
    r->driver_status = 4 | kNotRegenerated;
    if ((recover_status & 1) || (r->iop_error == IOP_CHECK_CONDITION && key == SENSE_MEDIUM_ERROR))
      r->driver_status |= kMediumNoted;
    return;
  }
  if (!scsi_is_write(r->cdb[0]) || !unit_redundant(p.ld)) return;
  u32 drive = answering_drive(r);
  if (device_gone(drive)) {
    // The adapter took the device away, and its removal fails the drive.
    // While hot-plug events are held nothing handles the removal, and the
    // rescan that ends the hold would find a drive put back as it left:
    // in sync, though it missed this write. It is failed as removed here,
    // so that the host write completes on the other members and the drive
    // comes back only through a rebuild.
    if (disable_hot_plug_events && drive_present(drive)) recovery_fail_drive(drive, nullptr, FAIL_REMOVED);
    if (!unit_failed(p.ld)) r->driver_status |= kNotRegenerated;
    return;
  }
  if (retry_request(r, recover_physical) < 3) {
    r->driver_status = 2;
    return;
  }
  r->driver_status = 4;
  // A write refused for an invalid field of its CDB (by the drive, or by the
  // adapter that could not build it) was made wrong by the controller: the
  // drive is not at fault and stays a member; the write fails.
  if (refused_as_built(r)) return;
  fail_answering_drive(r, FAIL_REDUNDANT_WRITE);
  if (!unit_failed(p.ld)) r->driver_status |= kNotRegenerated;
}

bool internal_treated(const physical_request* r) {
  if (r->iop_error == IOP_RETRYABLE || r->iop_error == IOP_RETRYABLE_PATH) return true;
  u8 op = r->cdb[0];
  return scsi_is_read(op) || scsi_is_write(op) || cdb_is_verify(op);
}

// Steps 3-12 for one request; false when it went back on the queue.
bool recover_one(physical_request* r) {
  recovery_pass p{r, r->logical, nullptr, kNoUnit, false, false, false};
  bool regenerable = true;
  if (p.l && p.l->unit < kNoUnit) {
    p.unit = p.l->unit;
    p.ld = request_unit_record(r);
    if (p.ld) {
      r->parity_group_number = map_drive_to_parity_group(r->drive, p.ld);
      if (r->parity_group_number >= kNotRegenerable) regenerable = false;
    }
  }
  r->driver_status = 4;

  // A parity strip to rebuild, and what the task does not recover, go on to
  // the final status: a parity write whose rebuild failed is retried there,
  // and every failure names its drive.
  if (r->operation_type == RECOVER_OPERATION) {
    if (p.ld) regen_parity_strip(r);
    final_status(p);
    return true;
  }
  if (r->originator_code == ORIG_PASS_THROUGH || r->drive >= MAX_DRIVES || !regenerable ||
      (r->originator_code != ORIG_HOST_IO && !internal_treated(r))) {
    final_status(p);
    return true;
  }

  // A drive whose removal was raised but not yet handled answers no retry:
  // it is failed as removed first, and its unit's state decides the rest.
  fail_drive_whose_removal_waits(answering_drive(r));

  // 7. Retries.
  bool skip_retries = false;
  if (drive_present(answering_drive(r))) {
    if (p.ld) {
      u8 state = p.ld->unit_drive_state[r->drive];
      skip_retries = state == 1 || (state == 2 && scsi_is_read(r->cdb[0]));
    }
    if (!skip_retries && (process_errors(r, p.ld, recover_physical) == 0 || !p.ld)) {
      final_status(p);
      return true;
    }
  } else if (!p.ld) {
    final_status(p);
    return true;
  }

  // 8. Regeneration from the other members.
  if (r->driver_status >= 3) {
    if (!lock_for(p)) return false;
    if (!cdb_is_verify(r->cdb[0])) {
      u8 flag = 0;
      raid_api[p.ld->fault_tolerance % RAID_API_ROWS].regen_request(r, p.unit, p.ld, &flag);
      p.regenerated = r->driver_status < 3;
    }
  }
  // 9. What could not be rebuilt.
  if (r->driver_status >= 3 && !scsi_is_write(r->cdb[0]) && !unit_failed(p.ld)) {
    p.not_regenerated = true;
    if (r->iop_error == IOP_NOT_SENT) overwrite_rule(p, RECOVER_OPERATION_POTENTIAL, false);
    if (r->driver_status < 3) p.not_regenerated = false;
  }
  // 10. Media errors.
  bool done = treat_media_error(p);
  // 11.
  if (p.locked) unlock_stripe(r->stripe, r->stripe_length, p.unit, p.ld);
  if (!done) return false;
  final_status(p);
  return true;
}

}  // namespace

bool regen_lock_taken;

u32 regen_lock_stripe(physical_request* r, logical_data* unit, u32 locked_out) {
  logical_request* l = r->logical;
  regen_lock_taken = false;
  if (!l) return 0;
  for (;;) {
    {
      OS_global_lock_guard g;
      stripe_lock* held = stripe_locked_internal(r->stripe, r->stripe_length, l->unit, unit);
      if (!held) {
        lock_stripe_internal(r->stripe, r->stripe_length, l->unit, 1, l);
        regen_lock_taken = true;
        return 0;
      }
      if (held->owner == l) return 0;
      if (locked_out) {
        if (l == recover_logical)
          to_completion_task(r);
        else
          queue_tail(r);
        return 1;
      }
    }
    OS_sleep(1);
  }
}

void queue_recovery(physical_request* request) {
  if (request->logical == recover_logical) {
    to_completion_task(request);
    return;
  }
  queue_tail(request);
}

void error_handling_init(void) {
  // The task's logical request is the spare of the records reserved at
  // start-up: one taken from the pool would never return to it, and whoever
  // waits for the pool to be whole again (a stop, a check) would wait for
  // good. Start-up runs before any drive I/O, so no record taken here waits.
  recover_logical = thread_logical[THREAD_LOGICAL_COUNT - 1];
  recover_physical = alloc_physical_startup();
  ure_physical_block_request = alloc_physical_startup();
  for (u32 i = 0; i < REGEN_REQUEST_COUNT; ++i) regen_request[i] = alloc_physical_startup();
  err_task_vc_registers = __mem_alloc(MEM_POOL_SHRAM, 0, 48);
  err_task_tray_data = __mem_alloc(MEM_POOL_SHRAM, 0, 250);
  xrram_descriptor* d;
  recovery_buffer_address = XRRAM_Alloc(RECOVERY_BUFFER_SECTORS, &d, 1);
  ure_recovery_phys_block_buffer = XRRAM_Alloc(RECOVERY_BUFFER_SECTORS, &d, 1);
  recovery_non_xor_buffer = XRRAM_Alloc(2, &d, 1);
  recovery_read_buffer_size = max_safe_parity_stripe_blocks();
  recovery_read_address = XRRAM_Alloc(recovery_read_buffer_size, &d, 1);
  recover_q_head = recover_q_tail = nullptr;
  active_recover_request = nullptr;
}

void Error_Task(u32) {
  OS_int_global_disable();
  while (!thread_exit()) {
    OS_int_global_enable();
    u32 actual;
    OS_event_flags_get(&Recover_Events, EVENT_SLOT_ERROR, 0, &actual, OS_WAIT_FOREVER);
    OS_int_global_disable();
    for (;;) {
      physical_request* r = recover_q_head;
      if (!r || thread_exit()) {
        active_recover_request = nullptr;
        break;
      }
      recover_q_head = r->next_recover;
      if (!recover_q_head) recover_q_tail = nullptr;
      r->next_recover = nullptr;
      OS_int_global_enable();

      last_failed_request = r;
      active_recover_request = r;
      active_recover_start_time = HAL_API_Timer_ReadLPTimer();
      ++recover_requests_total;
      recover_status = 0;
      bool finished = recover_one(r);
      if (tasks_told_to_stop() && __atomic_load_n(&recover_logical->physical_count, __ATOMIC_ACQUIRE) != 0) {
        // The stop cut a wait short while a retry or a regeneration read was
        // still out, on this request's own transfer list: the request stays
        // here, so that nothing frees what the drive may still fill.
      } else if (finished) {
        complete_request(r);
      } else {
        // Another request holds the range: let it finish first.
        OS_sleep(1);
      }
      OS_int_global_disable();
    }
  }
  OS_int_global_enable();
}
