// A drive's queue-depth limit, and the failing of every request a drive
// holds when it goes away.
#include "cli/uart.h"
#include "core/drive_params.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "resource/physical_request.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"

u16 max_drive_queue_depth;

namespace {

constexpr const char* kCoreFile = "core/core";
constexpr u32 kDefaultDepth = 32;
constexpr u32 kMaxConfiguredDepth = 255;
constexpr u8 kNoAdapterError = 0xFF;
constexpr u8 kForcedAdapterError = 0x31;
constexpr u32 kDeviceNoReset = 0x02;

}  // namespace

void configure_queue_depth(u32 drive) {
  OS_global_lock_guard g;
  if (drive >= MAX_DRIVES || !drive_params) return;
  drive_parms* dp = &drive_params[drive];
  u32 reported = dp->write_cache_is_enabled ? dp->wce_queue_depth_limit : dp->wcd_queue_depth_limit;
  u32 q = reported ? reported : 0xFFFF;
  u32 m = max_drive_queue_depth;
  bool m_valid = m >= 1 && m <= kMaxConfiguredDepth;
  bool override = IoPathVars.diags_options & DIAGS_QUEUE_DEPTH_OVERRIDE;
  u32 limit;
  if (dp->drive_present && q >= kDefaultDepth)
    limit = !m_valid ? kDefaultDepth : (q >= m || override) ? m : q;
  else
    limit = m_valid && (q >= m || override) ? m : q;
  dp->qdepth_limit = static_cast<u16>(limit);
}

void fail_outstanding_drive_requests(u32 drive) {
  OS_global_lock_guard g;
  if (drive >= PDD_DRIVES) return;
  while (physical_request* r = elevator_dequeue(drive)) {
    r->driver_status = 4;
    r->iop_error = kNoAdapterError;
    physical_request_complete(r);
  }
  if (__atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED) == 0) return;

  PALDeviceInfo_t* device = pal_device(drive);
  u32 path = PAL_API_GetDevicePath(drive);
  PALRootRecord* root = device && path < PAL_MAX_PATHS ? device->Path[path].PALRootPtr : nullptr;
  if (root && root->kind == PAL_ADAPTER_SAS) {
    // The adapter still owns these commands: each is completed now through
    // the completion entry, and its frame is taken from it first so that the
    // adapter drops the frame when it hands it back later.
    // Each completion changes the list, so every search starts at its head;
    // a request taken back for a retry is not completed twice.
    u32 on_list = 0;
    for (physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst) ++on_list;
    for (; on_list && __atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED); --on_list) {
      physical_request* r = IoPathVars.timeout_head;
      while (r && !(r->actual_drive == drive && r->outstanding && r->iop)) r = r->next_outst;
      if (!r) break;
      r->iop = nullptr;
      r->driver_status = 4;
      r->iop_error = kForcedAdapterError;
      PAL_HISR(r->PALPhyReq.PALRootPtr, &r->PALPhyReq);
    }
    return;
  }
  if (device && (device->DevFlags & kDeviceNoReset)) return;
  if (PAL_API_ResetDevice(drive, PAL_ACTIVE_PATH) != 0) {
    sob_alert("FAILED: fail_outstanding_drive_requests D%03u p%u PAL_API ResetDev failure\n", drive, path);
    lockup_save_ints_enabled();
    lockup_at(__func__, kCoreFile, __LINE__, LU_SMGR_RESET_TARGET_ERROR, 0);
  }
}
