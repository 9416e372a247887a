// The classification of one failed drive command by its adapter error and
// its sense data, and what each class asks for: a retry, a device reset, a
// REZERO, a spin-up, or failing the drive.
#include "cli/uart.h"
#include "core/drive_identify.h"
#include "core/drive_params.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/error_task.h"
#include "parse/recover_internal.h"
#include "project_marlow/lockup.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_error_recovery.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/physical_request.h"
#include "resource/xrram.h"
#include "ris/membership.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "tasks/complete_task.h"
#include "tasks/task.h"

namespace {

constexpr char kFile[] = "parse/recover.cpp";
constexpr u32 kRecoveredErrorsFail = 1u << 21;
constexpr u32 kMediumRetryBits = 3u << 13;  // request_type: retry what would otherwise not be
constexpr u32 kRetryMarker = 1u << 11;      // request_type of the retry's logical request
constexpr u32 kExpanderCheckTicks = 6000;
constexpr u32 kNoRetryTransfer = 0x4;
// A retry that keeps asking for another, on a path that needs no reset,
// ends here rather than loop for ever.
constexpr u8 kMostPasses = 8;

enum class outcome { retry, done_good, done_failed };

struct pass {
  physical_request* r;
  u32 drive;
  outcome result;
};

void set_fail(pass& p, u32 reason) {
  recovery_fail_drive(p.drive, p.r, reason);
  p.result = outcome::done_failed;
}

void expander_check() {
  u32 now = OS_time_get();
  if (last_expander_check_time && now - last_expander_check_time < kExpanderCheckTicks) return;
  last_expander_check_time = now ? now : 1;
  check_phy_DWORD_errors(nullptr, nullptr);
}

// A device reset over the request's path; a reset that fails stops the
// firmware, as a device that cannot be reset leaves its commands unknown.
void device_reset(pass& p, u32 reason_at_limit, const char* function, u32 line, u8 key, u8 asc, bool sense_text) {
  physical_request* r = p.r;
  if (device_gone(p.drive)) return;
  if (PAL_API_GetDevicePath(p.drive) != r->path) {
    p.result = outcome::retry;
    return;
  }
  if (r->reset_count >= 2) {
    if (reason_at_limit) set_fail(p, reason_at_limit);
    return;
  }
  if (PAL_API_ResetDevice(p.drive, PAL_ACTIVE_PATH) != 0) {
    if (sense_text)
      UART_Print("D%03u reset failed (KC=%02X:%02X)\n", p.drive, key, asc);
    else
      UART_Print("D%03u reset failed (smgr_status=0x%X)\n", p.drive, r->iop_error);
    lockup_save_ints_enabled();
    lockup_at(function, kFile, line, LU_SMGR_RESET_TARGET_ERROR, p.drive);
  }
  ++r->reset_count;
  p.result = outcome::retry;
}

void rezero_and_retry(pass& p) {
  recover_rezero(p.drive);
  p.result = outcome::retry;
}

void spin_up_and_retry(pass& p, physical_request* scratch) {
  recover_spin_up_drive(p.r, scratch, recovery_non_xor_buffer);
  p.result = p.r->driver_status < 3 ? outcome::retry : outcome::done_failed;
}

void hardware_rule(pass& p, u8 asc, physical_request* scratch) {
  u8 n = p.r->recover_retry_count;
  if (n == 1 && (asc == 0x02 || asc == 0x09))
    rezero_and_retry(p);
  else if (n == 1 && (asc == 0x04 || asc == 0x3A || asc == 0x4C || asc == 0xC4))
    spin_up_and_retry(p, scratch);
  else
    set_fail(p, FAIL_HARDWARE);
}

bool medium_second_group(u8 asc) {
  return asc == 0x03 || asc == 0x0C || (asc >= 0x10 && asc <= 0x14) || asc == 0x16;
}

void medium_retry_group(pass& p) {
  logical_request* l = p.r->logical;
  if (l && (l->request_type & kMediumRetryBits) && p.r->recover_retry_count <= 1) rezero_and_retry(p);
}

void good_sense(pass& p) {
  physical_request* r = p.r;
  r->driver_status = 2;
  if (r->xor_read == 2) r->xor_read = 1;
  p.result = outcome::done_good;
}

void recovered_error(pass& p, u8 asc, u8 ascq) {
  drive_parms* dp = drive_record(p.drive);
  if (asc == 0x0B && ascq == 0x01 && dp && !dp->overheated) {
    UART_Print("D%03u (S/N %20s) is overheated!\n", p.drive, reinterpret_cast<const char*>(dp->serial_number));
    dp->overheated = 1;
  }
  logical_request* l = p.r->logical;
  if (l && (l->request_type & kRecoveredErrorsFail))
    p.result = outcome::done_failed;
  else
    good_sense(p);
}

void classify_sense(pass& p, physical_request* scratch) {
  physical_request* r = p.r;
  u8 key, asc, ascq;
  get_sense_info(r, &key, &asc, &ascq, nullptr, nullptr);
  u8 code = r->iop_sense_byte_0 & 0x7F;
  u8 n = r->recover_retry_count;
  if (code == 0x71 || code == 0x73) {
    drive_parms* dp = drive_record(p.drive);
    if (key == 1) {
      recovered_error(p, asc, ascq);
    } else if (key == 4 && asc == 0x44 && ascq == 0x9D && dp && !dp->write_cache_is_enabled) {
      r->recover_retry_count = 2;
      hardware_rule(p, asc, scratch);
    } else {
      set_fail(p, FAIL_DEFERRED_SENSE);
    }
    return;
  }
  switch (key) {
    case 0:
      good_sense(p);
      return;
    case 1:
      recovered_error(p, asc, ascq);
      return;
    case 2:
      if (n >= 2)
        set_fail(p, FAIL_NOT_READY_AGAIN);
      else if (asc == 0x04 || asc == 0x3A)
        spin_up_and_retry(p, scratch);
      else
        set_fail(p, FAIL_NOT_READY_CAUSE);
      return;
    case 3:
      if (asc == 0x02 || asc == 0x08 || asc == 0x09 || asc == 0x15) {
        if (n < 2)
          rezero_and_retry(p);
        else
          set_fail(p, FAIL_MEDIUM_AFTER_RETRIES);
      } else if (medium_second_group(asc)) {
        medium_retry_group(p);
      } else if (asc == 0x19 || asc == 0x1C || asc == 0x27 || (asc >= 0x30 && asc <= 0x32) ||
                 (asc >= 0x40 && asc <= 0x42) || asc == 0x5A) {
        set_fail(p, FAIL_MEDIUM_FATAL);
      } else if (n == 0) {
        p.result = outcome::retry;
      }
      return;
    case 4:
      if (asc == 0x05 || asc == 0x08 || asc == 0x62) {
        if (n == 0)
          p.result = outcome::retry;
        else if (n == 1)
          device_reset(p, 0, "scsi_error_resolution", 1079, key, asc, true);
      } else if (asc == 0x40 || asc == 0x5A || asc == 0x27 || asc == 0x42 || asc == 0x44) {
        r->recover_retry_count = 2;
        hardware_rule(p, asc, scratch);
      } else if (n == 0) {
        p.result = outcome::retry;
      } else {
        hardware_rule(p, asc, scratch);
      }
      return;
    case 6:
      if (n == 0) p.result = outcome::retry;
      return;
    case 7:
      set_fail(p, FAIL_DATA_PROTECT);
      return;
    case 0x0B:
      if (asc == 0x11) {
        medium_retry_group(p);
        return;
      }
      if (asc == 0x47 || asc == 0x4B) expander_check();
      if (n == 0) {
        p.result = outcome::retry;
      } else if (n == 1) {
        if ((asc == 0x47 || asc == 0x4B) && r->reset_count < 2) {
          device_reset(p, 0, "scsi_error_resolution", 1144, key, asc, true);
        } else {
          recover_spin_up_drive(r, scratch, recovery_non_xor_buffer);
          p.result = r->driver_status < 3 ? outcome::retry : outcome::done_failed;
        }
      } else {
        mp_add(p.drive, MP_ABORTED, 1);
        set_fail(p, FAIL_ABORTED_AFTER_RETRIES);
      }
      return;
    default:
      return;
  }
}

void classify(pass& p, physical_request* scratch) {
  physical_request* r = p.r;
  u8 n = r->recover_retry_count;
  switch (r->iop_error) {
    case IOP_SELECTION:
      if (n < 3 && !(r->physical_transfer.flags & kNoRetryTransfer)) p.result = outcome::retry;
      return;
    case IOP_CHECK_CONDITION:
      if (r->iop_scsi_status == 1) classify_sense(p, scratch);
      return;
    case IOP_RESET_NEEDED:
      mp_add(p.drive, MP_RESET_ERRORS, 1);
      device_reset(p, FAIL_RESET_LIMIT_ERROR, "process_errors", 2542, 0, 0, false);
      return;
    case IOP_TIMED_OUT:
      mp_add(p.drive, MP_RESET_ERRORS, 1);
      if (r->reset_count < 2) {
        ++r->reset_count;
        p.result = outcome::retry;
      } else {
        set_fail(p, FAIL_RESET_LIMIT_ERROR);
      }
      return;
    case IOP_RETRYABLE:
    case IOP_RETRYABLE_PATH:
      if (n < 5) p.result = outcome::retry;
      return;
    case IOP_LINK_FAULT:
    case IOP_LINK_LOST:
      device_reset(p, FAIL_HARDWARE, "process_errors", 2542, 0, 0, false);
      return;
    case IOP_DEVICE_FAULT:
      mp_add(p.drive, MP_DEVICE_FAULT, 1);
      set_fail(p, FAIL_ADAPTER_DEVICE_FAULT);
      return;
    case IOP_BUSY:
    case IOP_NOT_SENT:
      if (n <= 1) p.result = outcome::retry;
      return;
    default:
      return;
  }
}

}  // namespace

void recovery_fail_drive(u32 drive, physical_request* r, u32 reason) {
  if (tasks_told_to_stop()) return;
  fail_drive(drive, r, reason);
}

u32 process_errors(physical_request* r, logical_data* unit, physical_request* scratch) {
  r->recover_retry_count = 0;
  bool retry = false;
  for (;;) {
    // Once the tasks are told to stop nothing is sent to the drive again,
    // and a failure the drive was given no chance to answer is not judged.
    if (tasks_told_to_stop()) {
      r->driver_status = 4;
      return 1;
    }
    u32 drive = answering_drive(r);
    bool read = scsi_is_read(r->cdb[0]);
    if (unit) {
      u8 state = unit->unit_drive_state[r->drive];
      if (state == 1 || (state == 2 && read && r->originator_code != ORIG_INTERNAL_COMMAND)) {
        r->driver_status = 4;
        return 1;
      }
    } else if (!drive_present(drive)) {
      r->driver_status = 4;
      return 1;
    }
    if (retry) r->driver_status = static_cast<u8>(retry_request(r, scratch));
    if (r->driver_status < 3) {
      r->driver_status = 2;
      return 0;
    }
    r->driver_status = 4;
    pass p{r, drive, outcome::done_failed};
    if (r->recover_retry_count < kMostPasses) classify(p, scratch);
    expander_check();
    if (p.result == outcome::done_good) return 1;
    if (p.result != outcome::retry) {
      r->driver_status = 4;
      return 1;
    }
    retry = true;
  }
}

u32 retry_request(physical_request* r, physical_request* scratch) {
  // Counted first, so that the passes of process_errors stay bounded when
  // nothing more is sent.
  ++r->recover_retry_count;
  // Once the tasks are told to stop, the scratch request may still be out
  // from a wait the stop cut short: it is neither prepared nor sent again.
  if (tasks_told_to_stop()) return 4;
  vmk_Memcpy(scratch, r, sizeof *scratch);
  scratch->originator_code = ORIG_INTERNAL_COMMAND;
  scratch->sequence = nullptr;
  scratch->sequence_count = 0;
  scratch->stripe_operation = 0;
  scratch->next_request = nullptr;
  scratch->next_recover = nullptr;
  scratch->retry_count = 0;
  scratch->physical_transfer.sg_offset = 0;
  scratch->xor_read = 0;
  scratch->xor_multiply_count = 0;
  scratch->operation_type = DISK_OPERATION;
  // The copy moves the first request's data but does not own its transfer
  // buffer: its completion must not free it.
  scratch->physical_transfer.buffer_index = nullptr;
  scratch->physical_transfer.datum_staging_buffer_index = nullptr;
  if (r->physical_transfer.sg_ptr == r->physical_transfer.sg) scratch->physical_transfer.sg_ptr = scratch->physical_transfer.sg;
  scratch->outstanding = 0;
  scratch->iop = nullptr;
  scratch->driver_status = 0;
  scratch->iop_error = 0;
  scratch->iop_residual = 0;

  logical_request* l = recover_logical;
  logical_request* first = r->logical;
  l->physical_count = 1;
  l->wake_id = static_cast<u16>(current_task_id());
  l->unit = first ? first->unit : 64;
  l->ld = first ? first->ld : nullptr;
  l->request_type = (first ? first->request_type : 0) | kRetryMarker;
  scratch->logical = l;
  {
    OS_global_lock_guard g;
    queue_elevator_request(scratch);
  }
  // A copy the stop left out has no answer yet: nothing of it is read, and
  // the first request keeps the sense it had.
  if (wait_for_own_requests(&l->physical_count)) return 4;

  u8 code = scratch->iop_sense_byte_0 & 0x7F;
  if (code == 0x72 || code == 0x73) {
    vmk_Memcpy(&r->iop_sense_byte_0, &scratch->iop_sense_byte_0, 20);
  } else {
    r->iop_sense_byte_0 = scratch->iop_sense_byte_0;
    r->iop_sense_key = scratch->iop_sense_key;
    vmk_Memcpy(r->iop_info_dword, scratch->iop_info_dword, sizeof r->iop_info_dword);
    r->iop_sense_code = scratch->iop_sense_code;
    r->iop_sense_qual = scratch->iop_sense_qual;
  }
  // The residual belongs with the error it qualifies (an underrun's): the
  // first attempt's would otherwise stand beside the retry's error.
  r->iop_error = scratch->iop_error;
  r->iop_residual = scratch->iop_residual;
  r->iop_scsi_status = scratch->iop_scsi_status;
  r->timeout_value = scratch->timeout_value;
  return scratch->driver_status;
}

namespace {

constexpr u32 kIdentifySectors = 8;  // the largest identification reply (REPORT LUNS) fits

// A drive spun up again may be another drive in the same place: it is
// identified again. One gone is failed for what kept it from being
// identified; one with another serial number no longer holds the units'
// data, which must be rebuilt onto it, and what was sent to the drive before
// is failed.
void reidentify_after_spin_up(u32 drive, physical_request* r, physical_request* scratch) {
  drive_parms* dp = drive_record(drive);
  if (!dp || !scratch) return;
  u8 serial[sizeof dp->serial_number];
  vmk_Memcpy(serial, dp->serial_number, sizeof serial);
  xrram_descriptor* d;
  // The identification's replies are larger than the recovery's own buffer.
  auto* buffer = static_cast<u8*>(XRRAM_Alloc(kIdentifySectors, &d, 1));
  if (!buffer) return;
  get_drive_params_pre_spinup(drive, scratch, buffer);
  if (drive_present(drive) && !tasks_told_to_stop()) get_drive_params_post_spinup(drive, scratch, buffer);
  // An identification the stop cut short may still be filling the buffer,
  // and says nothing of the drive.
  if (tasks_told_to_stop()) return;
  XRRAM_Free(d);
  if (!drive_present(drive)) {
    r->driver_status = 4;
    recovery_fail_drive(drive, r, dp->init_failure_reason);
    return;
  }
  if (vmk_Memcmp(serial, dp->serial_number, sizeof serial) == 0) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = get_logical_data(u);
    if (!ld || !record_holds_drive(ld, drive)) continue;
    {
      OS_global_lock_guard g;
      ld->unit_drive_state[drive] = DRIVE_REBUILDING;
    }
    update_logical_unit_state(u);
  }
  fail_outstanding_drive_requests(drive);
}

}  // namespace

void recover_spin_up_drive(physical_request* r, physical_request* scratch, void* buffer) {
  u32 drive = answering_drive(r);
  u32 status = tasks_told_to_stop() ? 4 : RequestDriveSpinUpOrDown(drive, 1, scratch, buffer);
  if (tasks_told_to_stop()) {
    r->driver_status = 4;
    return;
  }
  if (status >= 4) {
    u8 key = 0, asc = 0;
    if (scratch) get_sense_info(scratch, &key, &asc, nullptr, nullptr, nullptr);
    bool sata_medium = PALDeviceType(drive) == PAL_DEVICE_SATA && scratch && scratch->iop_scsi_status == 1 &&
                       key == 3 && asc == 0x11;
    if (!sata_medium) {
      r->driver_status = 4;
      mp_add(drive, MP_SPIN_UP_FAILED, 1);
      recovery_fail_drive(drive, r, FAIL_SPIN_UP);
      return;
    }
  }
  r->driver_status = 2;
  reidentify_after_spin_up(drive, r, scratch);
}
