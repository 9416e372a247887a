// Stand-in until the drive-adapter layer's services are built: the
// completion entry and device task management as the drive queues and the
// command timeouts use them, over the adapter's own operation table; no
// fault injection, error logging, freeze handling or reset retries.
#include "cli/uart.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/physical_request.h"
#include "tasks/complete_task.h"
#include "tasks/heartbeat.h"
#include "tasks/io_path.h"

// Takes finished requests back from the adapter and passes aborts, resets and dumps on to it. A
// completion first lowers the outstanding counts, then under the global lock either retries the
// request or feeds the drive its next one, and completes the request after the lock is released. A
// device reset marks the device's state before calling the adapter, and the later task management
// completion finds the device by adapter and handle and clears the mark.
u32 standin_reset_failed_devices;  // bit per device given up

namespace {

constexpr u8 kTaskSetFull = 20;
constexpr u8 kDevReset = 0x02;

// A path number out of range selects the device's active path; the result is null if that is out
// of range too, or if there is no such device.
PALPath_t* path_of(u32 device, u32 path) {
  PALDeviceInfo_t* d = pal_device(device);
  if (!d) return nullptr;
  if (path >= PAL_MAX_PATHS) path = d->ActivePath;
  return path < PAL_MAX_PATHS ? &d->Path[path] : nullptr;
}

}  // namespace

u32 PAL_HISR(PALRootRecord*, PALPhyReq_t* request) {
  physical_request* r = request->UserCmdPtr;
  // A request that is not outstanding was completed without its adapter
  // (fail_outstanding_drive_requests): the adapter's late answer is dropped.
  if (!r || __atomic_load_n(&r->outstanding, __ATOMIC_ACQUIRE) == 0) return 0;
  u32 drive = r->actual_drive;
  if (r->bus_id < IO_PATH_ADAPTERS) __atomic_sub_fetch(&IoPathVars.adapter_outstanding[r->bus_id], 1u, __ATOMIC_SEQ_CST);
  __atomic_sub_fetch(&IoPathVars.physicals_outstanding, 1u, __ATOMIC_SEQ_CST);
  if (drive < PDD_DRIVES) {
    __atomic_sub_fetch(&pdd[drive].outstanding, 1u, __ATOMIC_SEQ_CST);
    if (r->queue_flags & 0x01) __atomic_sub_fetch(&pdd[drive].huge, 1u, __ATOMIC_SEQ_CST);
  }
  __atomic_sub_fetch(&r->outstanding, 1, __ATOMIC_SEQ_CST);
  {
    OS_global_lock_guard g;
    cancel_timeout_callback(r);
    // The counts are already down here, so a request accepted for retry leaves without being
    // completed and without pulling another one from the queue.
    if (r->driver_status > 3 && drive_request_retry(r)) return 0;
    if (drive < PDD_DRIVES) {
      if (r->bus_id < AQF_BUSES && AQF[r->bus_id].active) {
        dequeue_AQF_waiting_drive(r->bus_id, drive);
      } else if (r->iop_scsi_status != kTaskSetFull) {
        // After a task set full status no further command is sent from here, as the drive has just
        // refused one for lack of room.
        if (physical_request* next = elevator_dequeue(drive)) {
          // A request already taken off the elevator must go back if it could not be sent, or it
          // would be lost.
          if (queue_drive_request(next) != QDR_SENT)
            elevator_queue(next, 1);
          else if (pdd[drive].queued && __atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED) < 2)
            restart_device(drive);
        }
      }
    }
  }
  physical_request_complete(r);
  return 0;
}

u32 PAL_API_AbortTask(u32 device, u32 path, u32 tag, PALPhyReq_t* request) {
  PALPath_t* p = path_of(device, path);
  if (!p || !p->PALRootPtr || !p->PALRootPtr->PALAdapterOps.AbortTask) return PAL_NOT_SUPPORTED;
  return p->PALRootPtr->PALAdapterOps.AbortTask(p->Adapter, p->Handle, tag, request);
}

u32 PAL_API_ResetDevice(u32 device, u32 path) {
  PALDeviceInfo_t* d = pal_device(device);
  PALPath_t* p = path_of(device, path);
  if (!d || !p || !p->PALRootPtr || !p->PALRootPtr->PALAdapterOps.ResetDevice) return PAL_NOT_SUPPORTED;
  {
    OS_global_lock_guard g;
    // Marked before the adapter is called: a completion arriving early would otherwise clear the
    // bit first and leave the device marked as in reset.
    d->DevState = static_cast<u8>((d->DevState & ~0x01) | kDevReset);
    // Stores the index of the path actually used, which differs from the argument when path_of
    // fell back to the active path.
    d->ResetPath = static_cast<u8>(p - d->Path);
    d->FreezeStart = one_sec_tick;
  }
  UART_Print("PALResetDevice: D%03u, p%u -- handle=0x%08X\n", device, static_cast<u32>(p - d->Path),
             static_cast<u32>(p->Handle));
  return p->PALRootPtr->PALAdapterOps.ResetDevice(p->Adapter, p->Handle);
}

void PAL_API_CompleteDeviceTaskMgmt(u8 adapter, u64 handle, u32, u32 code) {
  OS_global_lock_guard g;
  for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
    PALDeviceInfo_t* d = pal_device(i);
    if (!d || !d->InUse) continue;
    for (const PALPath_t& p : d->Path) {
      if (p.Adapter != adapter || p.Handle != handle) continue;
      // Other codes leave the reset mark in place; the search still ends at the first matching
      // path.
      if (code == PAL_DSC_RESET_DONE) {
        d->DevState = static_cast<u8>(d->DevState & ~kDevReset);
        d->ResetRetryCount = 0;
        d->FreezeStart = 0;
      }
      return;
    }
  }
}

void PAL_API_DeviceResetFailed(u32 device) {
  // The mask has 32 bits, so higher device numbers are not recorded.
  if (device < 32) __atomic_or_fetch(&standin_reset_failed_devices, 1u << device, __ATOMIC_SEQ_CST);
}

u32 PAL_API_DumpAdapterInfo(u8 adapter) {
  if (adapter >= PAL_MAX_ADAPTERS || !PALRoot[adapter].PALAdapterOps.DumpAdapterInfo) return 1;
  return PALRoot[adapter].PALAdapterOps.DumpAdapterInfo(adapter) ? 1 : 0;
}

u32 PAL_API_ResetAllPorts(u8 adapter) {
  if (adapter != 0 || !PALRoot[0].PALAdapterOps.ResetAllPorts) return PAL_NOT_SUPPORTED;
  handle_adapter_reset(0);
  return PALRoot[0].PALAdapterOps.ResetAllPorts(0);
}
