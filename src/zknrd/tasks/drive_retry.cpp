// Retrying a failed drive request from the adapter's completion handler,
// and the completion of reset-recovery commands.
#include "core/wire.h"
#include "halapi/hal_timer.h"
#include "os/os.h"
#include "raid/raid.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "tasks/complete_task.h"
#include "tasks/dispatch_internal.h"
#include "tasks/neighbour_services.h"

namespace {

constexpr u32 kQueueFullWithTargetStatus = 0x1404;  // TASK SET FULL (status 20), adapter error 4
constexpr u32 kNoRetryTypes = 0x300010;

bool has_outstanding(u32 drive) { return drive < PDD_DRIVES && pdd[drive].outstanding != 0; }

// Failures a retry cannot mend; they go to recovery or to the caller.
bool not_retryable(const physical_request* r, u8 type, u8 key, u8 asc, u8 ascq, u8 valid) {
  if (r->iop_error == 11 && type != PAL_DEVICE_SEP) return true;
  if (r->logical && (r->logical->request_type & kNoRetryTypes)) return true;
  if (r->drive >= PDD_DRIVES || !drive_present(r->drive)) return true;
  // Only adapter error 4 is judged further, by its sense data; other errors stay retryable here
  // and are limited by the caller's retry budget.
  if (r->iop_error != 4) return false;
  u8 opcode = r->cdb[0];
  u8 code = r->iop_sense_byte_0 & 0x7F;
  if (opcode == 0x00 && key == 2) return true;  // TEST UNIT READY: not ready
  if (opcode == 0x1B && (key == 4 || (key == 2 && asc == 0x04 && (ascq == 0x11 || ascq == 0x01)))) return true;
  if (code == 0x71 || code == 0x73) return true;  // deferred errors
  if (type == PAL_DEVICE_SATA && key == 4 && asc == 0x44 && ascq == 0) return true;
  // A read that hit a medium error is given up even with retries left: on SATA in every case, on
  // other types only when `valid` is set.
  if (scsi_is_read(opcode) && r->retry_count > 0 && key == 3 && (type == PAL_DEVICE_SATA || valid))
    return true;
  if (opcode == 0x12 && (r->cdb[1] & 0x01) && r->cdb[2] == 0xB1 && key == 5) return true;
  return false;
}

}  // namespace

// Returns 1 once the request has been sent again or waits in the elevator; 0 leaves the failure to
// the caller.
u32 drive_request_retry(physical_request* request) {
  u8 key, asc, ascq, valid;
  u64 information;
  get_sense_info(request, &key, &asc, &ascq, &valid, &information);
  u32 drive = request->drive;
  u8 type = PALDeviceType(drive);
  if ((request->iop_scsi_status == 0x52 || request->iop_scsi_status == 0x53) && type == PAL_DEVICE_SAS &&
      !PAL_device_freeze_exempt(drive))
    PAL_API_DeviceForceIoFreeze(request->bus_id, request->PALPhyReq.Handle, PAL_FREEZE_ON_ERROR);

  if (not_retryable(request, type, key, asc, ascq, valid)) return 0;
  u32 error_word = static_cast<u32>(request->iop_scsi_status) << 8 | request->iop_error;
  bool queue_full = error_word == kQueueFullWithTargetStatus && has_outstanding(drive);
  // An empty budget ends the retries, except for a full queue with commands still outstanding:
  // status 20 and error 4 give 0x14 << 8 | 4 = 0x1404. With nothing outstanding the same answer
  // counts as an ordinary failure and costs a retry.
  if (request->retry_count == 0 && !queue_full) return 0;

  if (queue_full) {
    // The drive is busy, not failing: send again without using the budget.
    request->driver_status = 0;
  } else {
    if (type == PAL_DEVICE_SEP && request->iop_scsi_status == 20) {
      request->driver_status = 0;
      HAL_API_Timer_Delay(50000);
    } else {
      request->driver_status = 2;
      if (logical_request* l = request->logical) {
        OS_global_lock_guard g;
        fold_status(l, LSTATUS_RECOVERED);
      }
    }
    if (request->retry_count) --request->retry_count;
  }

  // A non-zero result means the request was not taken, so it waits in the elevator. If the drive
  // has nothing outstanding, no completion is due that could draw from that queue, so one request
  // is drawn here, and put back if it is refused too.
  if (queue_drive_request(request) != 0) {
    OS_global_lock_guard g;
    elevator_queue(request, 1);
    if (!has_outstanding(drive)) {
      if (physical_request* next = elevator_dequeue(drive)) {
        if (queue_drive_request(next) != 0) elevator_queue(next, 1);
      }
    }
  }
  return 1;
}

void reset_recovery_request_complete(physical_request* request) {
  OS_global_lock_guard g;
  u32 drive = request->drive;
  if (drive < PDD_DRIVES) pdd[drive].reset = 0;
  check_reset_recovery_complete();
  if (request->iop_error != 0 && request->iop_error != 4) {
    ++request->reset_count;
    // The count is raised first: error 14 restarts the device after failures one to five and fails
    // the drive at the sixth, other errors fail it at the third, and an absent drive fails at
    // once.
    if (request->reset_count < 6 && (request->reset_count < 3 || request->iop_error == 14) && drive_present(drive)) {
      restart_device(drive);
    } else {
      fail_drive(drive, nullptr, 19);
      request->reset_count = 0;
    }
  } else {
    request->reset_count = 0;
    restart_device(drive);
  }
}
