// Sending one physical request to the drive-adapter layer: the refusals, the
// command timeout by operation code, the drive's transfer accounting, and
// the hand-over to the adapter's SendRequest.
#include "bkgnd/rebuild_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "halapi/ciss.h"
#include "halapi/hal_timer.h"
#include "monitor/engine_services.h"
#include "monitor/mp_store.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/physical_request.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "tasks/complete_task.h"
#include "tasks/heartbeat.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"
#include "tasks/neighbour_services.h"

namespace {

constexpr const char* kQueueFile = "core/queue_drive_request";
constexpr u8 kNoAdapterError = 0xFF;
constexpr u8 kDevStateGone = 0x88;        // being removed or failed, or unavailable
constexpr u32 kOwnTimeoutTypes = 0x1C000000;  // request_type bits 26-28: the issuer's timeout_value
constexpr u8 kRebuildThrottlePriority = 64;
constexpr u8 kFua = 0x08;
constexpr u32 kShortTimeout = 5;
constexpr u32 kDefaultTimeout = 20;
constexpr u32 kLongTimeout = 60;
constexpr u32 kWriteBufferTimeout = 600;
constexpr u32 kLongTransferBlocks = 1024;
// request_type bits that make a READ count in the performance statistics,
// and those that make a WRITE count.
constexpr u32 kPmsReadTypes = 0x405;
constexpr u32 kPmsWriteTypes = 0x005;

u32 reject(physical_request* r, u32 code) {
  r->reject_code = static_cast<u8>(code);
  return code;
}

u32 transfer_blocks(const physical_request* r) {
  const u8* c = r->cdb;
  if (c[0] == OP_READ_16 || c[0] == OP_WRITE_16) return get_be32(c + 10);
  return get_be16(c + 7);
}

// A READ or WRITE counts its blocks toward the drive's transfer counters
// (and, while statistics run, toward its commands); its timeout grows with
// its length.
u32 count_transfer(physical_request* r, drive_parms* dp, bool write, u32 type, bool* timed) {
  u32 blocks = transfer_blocks(r);
  (write ? dp->blocks_written : dp->blocks_read) += blocks;
  (write ? dp->total_blocks_written : dp->total_blocks_read) += blocks;
  // The monitoring data count host data only, not the controller's own
  // records in the reserved area.
  if (type & (RT_HOST | RT_FLUSH)) mp_add(r->actual_drive, write ? MP_SECTORS_WRITTEN : MP_SECTORS_READ, blocks);
  if (IoPathVars.pms_running && (type & (write ? kPmsWriteTypes : kPmsReadTypes))) {
    pms_count_drive_command(r->actual_drive, write ? 1 : 0);
    *timed = true;
  }
  return blocks > kLongTransferBlocks ? kLongTimeout : kDefaultTimeout;
}

// The timeout by operation code, and what the command counts toward; sets
// *timed when its latency is measured.
u32 timeout_and_accounting(physical_request* r, drive_parms* dp, bool* timed) {
  u32 d = r->actual_drive;
  bool idle = __atomic_load_n(&pdd[d].outstanding, __ATOMIC_RELAXED) == 0;
  u32 type = r->logical ? r->logical->request_type : 0;
  switch (r->cdb[0]) {
    case 0x12:  // INQUIRY
      if (!startup_discovery_complete || dp->erase_state == DRIVE_ERASE_STATE_HOT_PLUGGED) return kShortTimeout;
      return idle ? kShortTimeout : kDefaultTimeout;
    case 0x00: case 0x03: case 0x1A: case 0x25: case 0x4D:
      return idle ? kShortTimeout : kDefaultTimeout;
    case 0x9E:
      return r->cdb[1] == 0x10 && idle ? kShortTimeout : kDefaultTimeout;
    case 0x07: case 0x35: case 0x91:
      return kLongTimeout;
    case 0x3B:
      return kWriteBufferTimeout;
    case 0x1B:
      read_performance_counter(d);
      return kDefaultTimeout;
    case 0x28: case 0x88:
      return count_transfer(r, dp, false, type, timed);
    case 0x2A: case 0x8A:
      return count_transfer(r, dp, true, type, timed);
    case 0x41: case 0x93:
      *timed = true;
      return kDefaultTimeout;
    default:
      return kDefaultTimeout;
  }
}

bool internal_command_of(const physical_request* r) { return r->originator_code == ORIG_INTERNAL_COMMAND; }

// The drive group (array) of a unit; units beyond the table share none.
u32 array_of(u32 unit) { return unit < MAX_LOGICAL_UNITS ? unit_to_array[unit] : 0x100 + unit; }

}  // namespace

u32 queue_drive_request(physical_request* r) {
  OS_global_lock_guard g;
  u32 d = r->actual_drive;
  if (d >= PDD_DRIVES || !drive_params) return reject(r, QDR_NOT_READY);
  drive_parms* dp = &drive_params[d];
  pdd_record* q = &pdd[d];

  if (dp->qdepth_limit && dp->qdepth_limit <= __atomic_load_n(&q->outstanding, __ATOMIC_RELAXED))
    return reject(r, QDR_QUEUE_FULL);
  // A pass-through keeps the path its issuer chose.
  PALDeviceInfo_t* device = pal_address_request(r, r->originator_code == ORIG_PASS_THROUGH);
  if (!device || r->path >= PAL_MAX_PATHS) return reject(r, QDR_NOT_READY);

  u8 state = device->DevState;
  // A position whose device left the table (a rescan did not find it) has
  // no path to send on: the request ends as for a device going away, rather
  // than waiting for a device that will not come.
  // So does a command of the controller's own that the drive's adapter
  // cannot send (its controller has not come back from a reset).
  if ((state & kDevStateGone) || (!device->InUse && !device->PathMap) || unreachable_gives_up(r)) {
    // The device is going away: the request ends here. It is completed, so
    // it is never handed back to the caller's queues, whichever bit is set.
    r->driver_status = 4;
    r->iop_error = kNoAdapterError;
    r->reject_code = QDR_SENT;
    if (internal_command_of(r))
      to_completion_task(r);
    else
      physical_request_complete(r);
    return QDR_SENT;
  }
  if (state) return reject(r, QDR_NOT_READY);

  if (bus_reset_occurred) {
    if (r->bus_id < PAL_MAX_ADAPTERS && bus_reset_delay_counter[r->bus_id]) return reject(r, QDR_BUS_RESET_DELAY);
    if (q->reset && r->logical != bus_reset_recovery_logical) return reject(r, QDR_AWAITS_RESET_RECOVERY);
  }
  if (dp->media_error_count && short_circuit_ure(r)) {
    r->reject_code = QDR_SENT;
    physical_request_complete(r);
    return QDR_SENT;
  }
  if (IoPathVars.driver_disabled && !__atomic_load_n(&drive_io_hold_ended, __ATOMIC_RELAXED)) {
    logical_request* l = r->logical;
    bool passes = internal_command_of(r) && (!l || l == bus_reset_recovery_logical || l->wake_id <= 1);
    if (!passes) return reject(r, QDR_IO_HELD);
  }
  logical_request* l = r->logical;
  if (rebuild_running && controller_rebuild_priority() > kRebuildThrottlePriority && l &&
      array_of(l->unit) == array_of(rebuild_unit()) && !(l->request_type & RT_REBUILD)) {
    if (!internal_command_of(r) && __atomic_load_n(&q->outstanding, __ATOMIC_RELAXED) > 1)
      return reject(r, QDR_QUEUE_FULL);
    if (scsi_is_read(r->cdb[0]) && PALRoot[0].kind != PAL_ADAPTER_AHCI)
      r->cdb[1] = static_cast<u8>(r->cdb[1] | kFua);
  }
  PALRootRecord* root = r->PALPhyReq.PALRootPtr;
  if (!root) {
// The console prints "%08p" as the kernel does; the compiler's check does
// not know that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    sob_alert("FAILED: QDR PALRootPtr is NULL for PR=0x%08p D%03u p%u\n", static_cast<void*>(r), d, r->path);
#pragma GCC diagnostic pop
    return reject(r, QDR_NOT_READY);
  }
  void* frame = root->PALAdapterOps.AllocRequest ? root->PALAdapterOps.AllocRequest(root, &r->PALPhyReq) : nullptr;
  if (!frame) {
    queue_AQF_waiting_drive(r->bus_id, d);
    return reject(r, QDR_NO_ADAPTER_MESSAGE);
  }
  r->iop = frame;

  r->driver_status = 0;
  r->bus_resets_occurred = 0;
  r->abort_on_timeout = 0;
  bool timed = false;
  u32 timeout = timeout_and_accounting(r, dp, &timed);
  r->queue_flags = 0;
  if (r->originator_code == ORIG_PASS_THROUGH || !l || (l->request_type & kOwnTimeoutTypes)) {
    timeout = r->timeout_value;
  } else if (AlphaHost) {
    timeout = kLongTimeout;
  } else {
    if (timeout <= kDefaultTimeout && q->huge) timeout = kLongTimeout;
    if (timeout > kDefaultTimeout) {
      r->queue_flags |= 0x01;
      // The completion path counts it down without the global lock.
      __atomic_add_fetch(&q->huge, 1u, __ATOMIC_SEQ_CST);
    }
  }
  if ((r->originator_code == ORIG_HOST_IO || r->originator_code == ORIG_PASS_THROUGH) && l)
    r->msix_vector = l->reply_queue;
  set_timeout_callback(r, timeout, timeout_handler_stage1_abort);

  if (r->outstanding++ != 0) {
    lockup_save_ints_enabled();
    lockup_at(__func__, kQueueFile, __LINE__, LU_REQ_ALREADY_OUTSTANDING, 0);
  }
  u32 outstanding = __atomic_add_fetch(&q->outstanding, 1u, __ATOMIC_SEQ_CST);
  if (IoPathVars.pms_running) pms_note_drive_queue_depth(d, q->queued + outstanding);
  if (r->bus_id < IO_PATH_ADAPTERS) __atomic_add_fetch(&IoPathVars.adapter_outstanding[r->bus_id], 1u, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&IoPathVars.physicals_outstanding, 1u, __ATOMIC_SEQ_CST);

  r->start_time = timed ? HAL_API_Timer_ReadLPTimer() : 0;
  r->reject_code = QDR_SENT;
  pal_send_request(r);
  dp->last_access_time = OS_time_get();
  return QDR_SENT;
}

bool adapter_frame_stale(const physical_request* request, const void* frame) { return request->iop != frame; }
