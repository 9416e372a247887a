// What every failed drive command leaves behind: the drive's error
// history for the monitoring data, the monitor counters of its error class,
// and a drive's prediction of its own failure. Any context: the completion
// path calls these without the global lock, so the history is written
// under it.
#include "core/drive_params.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "parse/event_log.h"
#include "parse/recover_internal.h"
#include "raid/drive_error_recovery.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "tasks/complete_task.h"
#include "tasks/neighbour_services.h"
#include "tasks/request_type.h"

// Turns a failed drive request into lasting records. log_drive_error packs the failure into a
// fixed-size entry and passes it to store_entry, which writes it into a ring per drive; until
// startup discovery is complete, entries wait in a shared array that replay_saved later empties
// into the rings. monitor_stats sorts the same failure by adapter error and SCSI sense and adds to
// the drive's counters. It may also rewrite the request's iop_error, so an entry logged afterwards
// would show the rewritten code. A failure prediction found there goes on to
// set_smart_trip_detected, which marks the drive record.
u8 predictive_failure_service_needed;

namespace {

constexpr u32 kSavedEntries = 64;
constexpr u8 kErrorsBeforeSave = 20;
constexpr u8 kMpSaveInterval = 60;
constexpr u32 kSmartTripEventValue = 55;

drive_error_history error_history[MAX_DRIVES];
// Errors logged before the monitoring data was read: replayed afterwards.
struct saved_entry {
  u8 drive;
  u8 entry[DRIVE_ERROR_ENTRY_BYTES];
};
saved_entry save_drive_error_entries[kSavedEntries];
u32 save_error_count;

// An error entry counts as a read or a write for any CDB that moves a
// medium's data, a host's pass-through of 6 bytes and the LONG forms too.
bool read_type(const u8* cdb) {
  u8 op = cdb[0];
  // The opcode of the 16-byte LONG form is shared with other service actions, READ CAPACITY(16)
  // among them, so byte 1 has to confirm it.
  return scsi_is_read(op) || op == OP_READ_6 || op == OP_READ_LONG_10 ||
         (op == OP_SERVICE_ACTION_IN_16 && (cdb[1] & SA_READ_WRITE_LONG_16) == SA_READ_WRITE_LONG_16);
}
bool write_type(const u8* cdb) {
  u8 op = cdb[0];
  return scsi_is_write(op) || op == OP_WRITE_6 || op == OP_WRITE_LONG_10 ||
         (op == OP_SERVICE_ACTION_OUT_16 && (cdb[1] & SA_READ_WRITE_LONG_16) == SA_READ_WRITE_LONG_16);
}

void store_entry(u32 drive, const u8* e) {
  drive_error_history& h = error_history[drive];
  // The newest entry sits one slot behind index; adding the ring size first keeps the unsigned sum
  // from going below zero, so index 0 gives the last slot.
  u32 previous = (h.index + DRIVE_ERROR_ENTRIES - 1) % DRIVE_ERROR_ENTRIES;
  // Only an exact repeat of the newest entry is dropped. The compare covers the power-on hours
  // too, so the same error in a later hour is stored again.
  if (h.count && vmk_Memcmp(h.entry[previous], e, DRIVE_ERROR_ENTRY_BYTES) == 0) return;
  vmk_Memcpy(h.entry[h.index], e, DRIVE_ERROR_ENTRY_BYTES);
  h.index = (h.index + 1) % DRIVE_ERROR_ENTRIES;
  // count is the total ever stored, not the fill level of the ring, and it stops at its maximum so
  // that it never wraps to 0, which would mean an empty history.
  if (h.count != 0xFFFFFFFFu) ++h.count;
  drive_parms* dp = drive_record(drive);
  if (!dp) return;
  // This byte also stops at its maximum: a wrap to 0 would drop it below the save threshold. The
  // request to save is raised from the 21st error on, and only with the 60 interval set.
  if (dp->errors_logged_since_last_mp_save != 0xFF) ++dp->errors_logged_since_last_mp_save;
  if (dp->errors_logged_since_last_mp_save > kErrorsBeforeSave && global_ris &&
      global_ris->ctlr.mp_interval == kMpSaveInterval)
    mp_save_needed_due_to_drive_errors = 1;
}

void replay_saved() {
  for (u32 i = 0; i < save_error_count && i < kSavedEntries; ++i)
    store_entry(save_drive_error_entries[i].drive, save_drive_error_entries[i].entry);
  save_error_count = 0;
}

// The key and asc are 0 unless the request ended in a check condition, so the rules that test them
// cannot match other errors.
bool not_logged(const physical_request* r, u8 key, u8 asc) {
  u8 op = r->cdb[0];
  if (r->iop_error == 0) return true;
  if (r->iop_error == IOP_CHECK_CONDITION && r->iop_scsi_status == 20) return true;
  // TEST UNIT READY answered with "not ready" is an ordinary answer to a poll, not a drive error.
  if (op == 0x00 && key == 2) return true;
  // The mask removes the page-control bits: a CDB byte of 0xDC still counts as mode page 0x1C.
  if (op == 0x1A && (r->cdb[2] & 0x3F) == 0x1C && key == 5) return true;
  // ATA PASS-THROUGH uses recovered-error sense to hand back the ATA registers, so it does not by
  // itself mean a fault.
  if ((op == 0x85 || op == 0xA1) && key == 1) return true;
  const logical_request* l = r->logical;
  // A unit attention for a reset is expected when the request belongs to reset recovery.
  if (l && (l->request_type & RT_RESET_RECOVERY) && key == 6 && asc == 0x29) return true;
  if (op == 0x3C && key == 5) return true;
  if (r->iop_error == 34 && r->originator_code == ORIG_PASS_THROUGH && !scsi_is_read_write(op)) return true;
  return false;
}

}  // namespace

const drive_error_history* drive_error_log(u32 drive) { return drive < MAX_DRIVES ? &error_history[drive] : nullptr; }
drive_error_history* drive_error_history_of(u32 drive) { return drive < MAX_DRIVES ? &error_history[drive] : nullptr; }

u32 drive_errors_logged(u32 drive) {
  if (drive >= MAX_DRIVES) return 0;
  OS_global_lock_guard g;
  u32 n = error_history[drive].count;
  // Entries still waiting for replay count as well, so errors from before discovery already show
  // in the total.
  for (u32 i = 0; i < save_error_count && i < kSavedEntries; ++i) n += save_drive_error_entries[i].drive == drive;
  return n;
}

// In hex the list is 0x03, 0x0C, 0x10 to 0x14 and 0x16 to 0x18. That is the set monitor_stats
// splits into read and write medium errors, plus 0x17 and 0x18; 21 (0x15) is left out.
u32 remappable_media_error(u32 code) {
  switch (code) {
    case 3: case 12: case 16: case 17: case 18: case 19: case 20: case 22: case 23: case 24:
      return 1;
    default:
      return 0;
  }
}

void log_drive_error(physical_request* r, void* saved) {
  u32 drive = answering_drive(r);
  if (drive >= MAX_DRIVES || !drive_present(drive)) return;
  u8 key = 0, asc = 0, ascq = 0, valid = 0;
  u64 info = 0;
  bool sense = r->iop_error == IOP_CHECK_CONDITION;
  if (sense) get_sense_info(r, &key, &asc, &ascq, &valid, &info);
  if (not_logged(r, key, asc)) return;

  u8 e[DRIVE_ERROR_ENTRY_BYTES] = {};
  e[0] = sense ? 1 : 2;
  e[1] = r->cdb[0];
  e[2] = r->iop_scsi_status;
  e[3] = sense ? u8{IOP_CHECK_CONDITION} : r->iop_error;
  if (sense) {
    e[4] = key;
    e[5] = asc;
    e[6] = ascq;
    u8 code = r->iop_sense_byte_0 & 0x7F;
    e[7] = valid ? 1 : 0;
    // Bit 0 tells whether the information field was valid, and the bits above hold any response
    // code other than 0x70 and 0x72. A valid 0x71 gives 0xE2 | 1 = 0xE3.
    if (code != 0x70 && code != 0x72) e[7] |= static_cast<u8>(code << 1);
  }
  u64 block = valid ? info : cdb_block(r->cdb);
  // The low 48 bits go in with the highest byte first: block 0x12345678 puts 0x12, 0x34, 0x56 and
  // 0x78 into bytes 10 to 13.
  for (int i = 0; i < 6; ++i) e[8 + i] = static_cast<u8>(block >> (40 - 8 * i));
  drive_parms* dp = drive_record(drive);
  u32 word = dp ? dp->power_on_hours : 0;
  vmk_Memcpy(e + 16, &word, 4);

  OS_global_lock_guard g;
  if (!saved && !startup_discovery_complete) {
    // Once the array is full, later errors are dropped, so the earliest 64 survive.
    if (save_error_count < kSavedEntries) {
      save_drive_error_entries[save_error_count].drive = static_cast<u8>(drive);
      vmk_Memcpy(save_drive_error_entries[save_error_count].entry, e, sizeof e);
      ++save_error_count;
    }
    return;
  }
  // The first error after discovery brings the ones from before it in.
  if (save_error_count) replay_saved();
  store_entry(drive, e);
}

void retrieve_startup_errors(void) { replay_saved(); }

void monitor_stats(physical_request* r) {
  u32 drive = answering_drive(r);
  if (drive >= MAX_DRIVES) return;
  u8 e = r->iop_error;
  u8 op = r->cdb[0];
  if ((e == 34 && (r->originator_code != ORIG_PASS_THROUGH || scsi_is_read_write(op))) || e == 15 || e == 18 ||
      e == 19 || e == 20)
    mp_add(drive, MP_LINK_ERRORS, 1);
  // The link count above has already used the original code; from here on the request carries a
  // timeout instead.
  if (r->abort_on_timeout && (e == IOP_SELECTION || e == IOP_BUSY || e == IOP_RETRYABLE || e == IOP_RETRYABLE_PATH)) {
    r->iop_error = IOP_TIMED_OUT;
    return;
  }
  if (e != IOP_CHECK_CONDITION || r->iop_scsi_status == 20) return;
  u8 key, asc, ascq;
  get_sense_info(r, &key, &asc, &ascq, nullptr, nullptr);
  u16 kq = static_cast<u16>(asc << 8 | ascq);
  // These sense pairs report that the drive reallocated the data. The count is on top of the one
  // by key below: 17/06 with key 1 raises two counters.
  if (kq == 0x0C01 || kq == 0x1406 || kq == 0x1603 || kq == 0x1706 || kq == 0x1802) mp_add(drive, MP_REMAPPED, 1);
  switch (key) {
    case 1:
      // The prediction is tested before the CDB type, as it can arrive on a plain read that would
      // otherwise count as a recovered read.
      if (asc == 0x5D)
        set_smart_trip_detected(drive, ascq);
      else if (asc == 0x18)
        mp_add(drive, MP_RECOVERED_PREDICTED, 1);
      else if (asc == 0x17 || read_type(r->cdb))
        mp_add(drive, MP_RECOVERED_READ_ERRORS, 1);
      else if (write_type(r->cdb))
        mp_add(drive, MP_RECOVERED_WRITE, 1);
      break;
    case 2:
      if (op != 0x00) mp_add(drive, MP_NOT_READY, 1);
      break;
    case 3:
    case 7:
      if (asc == 0x02 || asc == 0x08 || asc == 0x09 || asc == 0x15 || asc == 0x19 || asc == 0x1C || asc == 0x27 ||
          (asc >= 0x30 && asc <= 0x32) || (asc >= 0x40 && asc <= 0x42) || asc == 0x5A)
        mp_add(drive, MP_HARD_MEDIUM, 1);
      else if (asc == 0x03 || asc == 0x0C || (asc >= 0x10 && asc <= 0x14) || asc == 0x16)
      {
        if (read_type(r->cdb))
          mp_add(drive, MP_RECOVERED_READ, 1);
        else if (write_type(r->cdb))
          mp_add(drive, MP_WRITE_MEDIUM, 1);
      }
      break;
    case 4:
      if (asc != 0x15) mp_add(drive, MP_HARDWARE, 1);
      break;
    case 0x0B:
      if (asc == 0x47 || asc == 0x4B) mp_add(drive, MP_LINK_ERRORS, 1);
      break;
    default:
      break;
  }
}

void set_smart_trip_detected(u32 drive, u8 ascq) {
  drive_parms* dp = drive_record(drive);
  if (!dp) return;
  mp_add(drive, MP_SMART_TRIP, 1);
  OS_global_lock_guard g;
  predictive_failure_service_needed = 1;
  dp->predictive_failure_detected = 1;
  dp->predictive_failure_save_tray_data = 1;
  dp->predictive_failure_ascq = ascq;
  // Bit 0 set with bit 1 clear lets the event through, and setting bit 1 turns 1 into 3, so a
  // repeat of the same sense logs no second event.
  if (ascq == 0x73 && (dp->ssd_gas_gauge_flags & 0x03) == 1) {
    dp->ssd_gas_gauge_flags |= 0x02;
    log_event(4, 0, 4, drive, kSmartTripEventValue, configured(drive) ? 1 : 0, spared(drive) ? 1 : 0,
              static_cast<u32>(dp->box_index) << 8 | dp->phys_bay_in_box);
  }
}
