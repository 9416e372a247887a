// The layer's side of a drive command: handing it to the adapter of the
// device's active path, and its completion (PAL_HISR): accounting, timing,
// completion-path fault injection, error logging, retry, the drive's next
// request, and the hand-back to the firmware.
#include "bkgnd/bkgnd.h"
#include "monitor/pms.h"
#include "os/os.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "raid/drive_error_recovery.h"
#include "raid/raid.h"
#include "resource/logical_request.h"
#include "tasks/complete_task.h"
#include "tasks/heartbeat.h"
#include "tasks/io_path.h"

u32 fault_injection_drives;
u8 fault_injection_buffer[FAULT_INJECTION_BUFFER_SIZE];

namespace {

// Bytes of the fault-injection buffer the completion path uses.
constexpr u32 kArmByte = 12;
constexpr u8 kArmCompletions = 0x04;
constexpr u32 kIopError = 38;
constexpr u32 kScsiStatus = 39;
constexpr u32 kSenseKey = 40;
constexpr u32 kSenseCode = 41;
constexpr u32 kSenseQualifier = 42;
constexpr u32 kSenseByte0 = 43;
constexpr u32 kInformation = 44;

// A logical request whose errors stay out of the media-error log.
constexpr u32 kNoMediaErrorLog = 0x100000;
// SCSI status TASK SET FULL, as the request keeps it (shifted right by one).
constexpr u8 kTaskSetFull = 20;
// The physical request's own request types.
constexpr u8 kRequestSmp = 1;
constexpr u8 kRequestAdapter = 3;

void copy_injected(physical_request* r) {
  const u8* b = fault_injection_buffer;
  r->iop_error = b[kIopError];
  r->iop_scsi_status = b[kScsiStatus];
  r->iop_sense_key = b[kSenseKey];
  r->iop_sense_code = b[kSenseCode];
  r->iop_sense_qual = b[kSenseQualifier];
  r->iop_sense_byte_0 = b[kSenseByte0];
  for (u32 i = 0; i < 4; ++i) r->iop_info_dword[i] = b[kInformation + i];
}

void count_down(u32* counter) { OS_AtomicDwordDecrement(counter); }

}  // namespace

PALDeviceInfo_t* pal_address_request(physical_request* request, u32 fixed_path) {
  u32 device = request->actual_drive;
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return nullptr;
  if (!fixed_path) request->path = static_cast<u8>(PAL_API_GetDevicePath(device));
  const PALPath_t& p = e->Path[request->path % PAL_MAX_PATHS];
  request->bus_id = p.Adapter;
  PALPhyReq_t& pal = request->PALPhyReq;
  pal.PALRootPtr = p.PALRootPtr;
  pal.Bus = p.Adapter;
  pal.Handle = p.Handle;
  pal.UserCmdPtr = request;
  pal.RequestType = request->request_type == kRequestSmp       ? PAL_REQ_TYPE_SMP
                    : request->request_type == kRequestAdapter ? PAL_REQ_TYPE_ADAPTER
                                                               : PAL_REQ_TYPE_SAS;
  return e;
}

void pal_send_request(physical_request* request) {
  PALRootRecord* root = request->PALPhyReq.PALRootPtr;
  root->PALAdapterOps.SendRequest(root, &request->PALPhyReq);
}

void PAL_API_SetupInjectedError(physical_request* request) { copy_injected(request); }

void PAL_API_LogErrors(physical_request* request) {
  if (!(request->logical && request->logical->request_type == kNoMediaErrorLog)) log_media_error(request);
  log_drive_error(request, nullptr);
  monitor_stats(request);
}

u32 PAL_HISR(PALRootRecord*, PALPhyReq_t* pal) {
  if (!pal || !pal->UserCmdPtr) return 0;
  physical_request* r = pal->UserCmdPtr;
  // A request that is not outstanding was completed without its adapter
  // (fail_outstanding_drive_requests took it back): a late answer for it is
  // dropped, or the request, perhaps already reused, would complete twice.
  if (__atomic_load_n(&r->outstanding, __ATOMIC_ACQUIRE) == 0) return 0;
  u32 bus = r->bus_id;
  u32 drive = r->actual_drive;

  if (bus < IO_PATH_ADAPTERS) count_down(&IoPathVars.adapter_outstanding[bus]);
  count_down(&IoPathVars.physicals_outstanding);
  if (drive < PDD_DRIVES) {
    count_down(&pdd[drive].outstanding);
    // Bit 0: the send path counted the command among the drive's long ones.
    if (r->queue_flags & 0x01) count_down(&pdd[drive].huge);
  }
  __atomic_sub_fetch(&r->outstanding, 1, __ATOMIC_SEQ_CST);

  if (r->start_time && IoPathVars.pms_running)
    pms_calculate_physical_latency(r);
  else if (IoPathVars.preq_logging)
    log_preq(r, r->start_time);

  // An injected outcome replaces the first good completion on the drive and
  // disarms itself for that drive; it is not logged as an error.
  if (r->driver_status == 0 && (fault_injection_buffer[kArmByte] & kArmCompletions) && drive < 32 &&
      (__atomic_load_n(&fault_injection_drives, __ATOMIC_SEQ_CST) >> drive & 1)) {
    __atomic_and_fetch(&fault_injection_drives, ~(1u << drive), __ATOMIC_SEQ_CST);
    copy_injected(r);
  }

  if (r->driver_status != 0) {
    PAL_API_LogErrors(r);
    if (r->driver_status > 3) print_drive_error(r);
  }

  {
    OS_global_lock_guard g;
    cancel_timeout_callback(r);
    if (r->driver_status > 3 && drive_request_retry(r)) return 0;
    if (bus < AQF_BUSES && AQF[bus].active) {
      dequeue_AQF_waiting_drive(bus, drive);
    } else if (r->iop_scsi_status != kTaskSetFull && drive < PDD_DRIVES) {
      // The drive is busy, not idle: a full task set is left to drain first.
      if (physical_request* next = elevator_dequeue(drive)) {
        if (queue_drive_request(next) != QDR_SENT)
          elevator_queue(next, 1);
        else if (pdd[drive].queued && __atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED) < 2)
          restart_device(drive);
      }
    }
  }
  physical_request_complete(r);
  return 0;
}
