// The SAS adapter's request path as bring-up and IOC control use it: SMIDs
// and their free ring, posting request descriptors, the interrupt and the
// deferred routine that drains the reply-post queues and routes replies
// (configuration, port enable, events with their acknowledgement).
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/physical_request.h"

namespace {

bool tracker_busy(const LsiRequestTracker* t) { return t->owner || (t->flags & LSI_TRACKER_EVENT_ACK); }

// A reply frame's physical low address: one of the adapter's frames.
bool reply_frame_ok(const LsiAdapterExtension* x, u32 low) {
  u64 base = static_cast<u32>(x->phys_low + static_cast<u32>(x->reply_frame_base - x->dma_base));
  if (low < base) return false;
  u64 off = low - base;
  return off % x->reply_size == 0 && off / x->reply_size < x->reply_frames;
}

void give_back_frame(LsiAdapterExtension* x, u32 low) {
  x->reply_free_queue[x->reply_free_index] = low;
  x->reply_free_index = (x->reply_free_index + 1) % x->reply_free_depth;
  lsi_write(x->ReplyFreeHostIndex, x->reply_free_index);
}

// Log information the DPC does not print.
bool quiet_log_info(u32 info) {
  return info == 0x30030501u || info == 0x30030101u || info == 0x31180000u || (info >> 16) == 0x3117u;
}

}  // namespace

u16 ReservedSmid(const LsiAdapterExtension* x, u32 which) { return static_cast<u16>(x->credit + which); }

u8* SmidFrame(const LsiAdapterExtension* x, u32 smid) { return x->frames + (smid - 1) * x->frame_size; }

LsiRequestTracker* TakeFreeSmid(LsiAdapterExtension* x) {
  if (!x->ring || !x->credit) return nullptr;
  LsiRequestTracker* t = x->ring[x->ring_alloc];
  if (tracker_busy(t) || (t->flags & LSI_TRACKER_TAKEN)) return nullptr;
  x->ring_alloc = (x->ring_alloc + 1) % x->credit;
  t->flags |= LSI_TRACKER_TAKEN;
  return t;
}

void ReturnSmid(LsiAdapterExtension* x, LsiRequestTracker* t) {
  // A SMID already in the ring (a second reply for it) is not put there
  // twice: the ring would hand it to two requests.
  if (!(t->flags & LSI_TRACKER_TAKEN)) return;
  t->owner = nullptr;
  t->flags = 0;
  t->pass_kind = 0;
  x->ring[x->ring_return] = t;
  x->ring_return = (x->ring_return + 1) % x->credit;
}

void* LSI_shim_AllocRequest(PALRootRecord* root, PALPhyReq_t*) {
  auto* x = static_cast<LsiAdapterExtension*>(root->adapter_ext);
  LsiRequestTracker* t = nullptr;
  if (x && !x->recovery_state && !x->disabled) {
    LsiLock lock;
    t = TakeFreeSmid(x);
  }
  if (!t) {
    UART_Print("PAL Shim AllocRequest returning NULL\n");
    return nullptr;
  }
  put_le16(t->frame, t->smid);
  return t->frame;
}

void PostRequestDescriptor(LsiAdapterExtension* x, u32 low, u32 high) {
  LsiLock lock;
  lsi_write(x->RequestDescriptorPostLow, low);
  lsi_write(x->RequestDescriptorPostHigh, high);
}

u32 ScsiIoDescriptorLow(const LsiAdapterExtension* x, u16 smid, u32 msix_vector) {
  u32 index = x->multi_queue && msix_vector < x->reply_queues ? msix_vector : 0;
  return static_cast<u32>(smid) << 16 | index << 8 | MPI_REQ_DESCRIPT_FLAGS_SCSI_IO;
}

u32 LSI_shim_HwInterrupt(PALRootRecord* root, u64 queue) {
  auto* x = static_cast<LsiAdapterExtension*>(root->adapter_ext);
  if (!x || x->interrupts_ignored || !x->reply_post_queue) return 0;
  if (x->recovery_state && !x->busy) return 0;
  LSI_shim_DPC(x, static_cast<u32>(queue));
  return 1;
}

void PollLSIshimDPC(LsiAdapterExtension* x, u32) {
  if (x->reply_post_queue) LSI_shim_DPC(x, 0);
}

u32 PollUntilClear(LsiAdapterExtension* x, volatile u8* flag, u32 polls) {
  for (u32 i = 0; i < polls; ++i) {
    PollLSIshimDPC(x, 0);
    if (!*flag) return 0;
    PAL_API_StallExecution(500);
  }
  return *flag ? 1 : 0;
}

void LSI_shim_DPC(LsiAdapterExtension* x, u32 queue) {
  u32 q = x->multi_queue && queue != 255 ? queue : 0;
  if (q >= x->reply_queues || !x->reply_post_queue) {
    x->dpc_handled = 0;
    return;
  }
  // One pass at a time per queue: the interrupt path (and the host's poll
  // of it) and a polling wait may both come here, and two passes reading
  // one host index would consume a descriptor twice or put the index back.
  if (__atomic_test_and_set(&x->dpc_running[q], __ATOMIC_ACQUIRE)) {
    x->dpc_handled = 0;
    return;
  }
  u64* ring = x->reply_post_queue + static_cast<u64>(q) * x->reply_post_depth;
  u32 index = x->reply_post_index[q];
  u32 handled = 0;
  for (;;) {
    volatile u64* slot = &ring[index];
    u64 d = *slot;
    u32 low = static_cast<u32>(d), high = static_cast<u32>(d >> 32);
    if (low == 0xFFFFFFFFu || high == 0xFFFFFFFFu) break;
    u8 type = static_cast<u8>(low) & MPI_RPY_DESCRIPT_FLAGS_TYPE_MASK;
    u16 smid = static_cast<u16>(low >> 16);
    LsiRequestTracker* t = smid >= 1 && smid <= x->credit + LSI_RESERVED_SMIDS ? &x->trackers[smid] : nullptr;
    bool address = type == MPI_RPY_DESCRIPT_FLAGS_ADDRESS_REPLY;
    bool frame_ok = !address || reply_frame_ok(x, high);
    if (!t || !frame_ok) {
      // Never followed: a SMID outside the adapter's or an address that is
      // none of its reply frames. A good frame still goes back to the IOC.
      UART_Print("PAL Shim DPC: bad reply descriptor %08x %08x\n", low, high);
      if (address && frame_ok) give_back_frame(x, high);
    } else if (type == MPI_RPY_DESCRIPT_FLAGS_SCSI_IO_SUCCESS && (t->flags & LSI_TRACKER_PASSTHRU_COPY) &&
               smid <= x->credit) {
      // A pass-through request answered without a reply frame.
      LsiLock lock;
      CheckMpiIoctlReply(x, smid, nullptr);
      ReturnSmid(x, t);
    } else if (type == MPI_RPY_DESCRIPT_FLAGS_SCSI_IO_SUCCESS && !(t->flags & LSI_TRACKER_PASSTHRU_COPY)) {
      PALPhyReq_t* owner = t->owner;
      t->owner = nullptr;
      physical_request* r = owner ? owner->UserCmdPtr : nullptr;
      // A request the engine completed without this frame gets nothing.
      bool stale = r && adapter_frame_stale(r, t->frame);
      if (r && !stale) {
        r->driver_status = 0;
        r->iop_error = 0;
        r->iop_scsi_status = 0;
        r->iop_residual = 0;
      }
      if (smid <= x->credit) {
        LsiLock lock;
        ReturnSmid(x, t);
      }
      if (owner && !stale) PAL_HISR(x->root, owner);
    } else {
      LsiLock lock;
      u8 was_busy = x->busy;
      x->busy = 1;
      if (type != MPI_RPY_DESCRIPT_FLAGS_ADDRESS_REPLY) {
        UART_Print("PAL Shim DPC: Unknown reply type\n");
      } else {
        u64 phys = static_cast<u64>(x->phys_high) << 32 | high;
        const u8* reply = reinterpret_cast<const u8*>(x->virt_minus_phys + phys);
        u16 status = get_le16(reply + MPI_REPLY_IOC_STATUS);
        u32 info = get_le32(reply + MPI_REPLY_IOC_LOG_INFO);
        if (info && (status & MPI_IOCSTATUS_FLAG_LOG_INFO_AVAILABLE) && !quiet_log_info(info))
          UART_Print("PAL Shim DPC: LogInfo=%08x\n", info);
        bool passthru = t && smid <= x->credit && (t->flags & LSI_TRACKER_PASSTHRU_COPY);
        switch (passthru ? 0xFF : reply[MPI_MSG_FUNCTION]) {
          case 0xFF:
            CheckMpiIoctlReply(x, smid, reply);
            break;
          case MPI_FUNCTION_SCSI_TASK_MGMT:
          case MPI_FUNCTION_SAS_IO_UNIT_CONTROL:
          case MPI_FUNCTION_TOOLBOX:
            NonSCB_Func_handler(x, reply, smid);
            break;
          case MPI_FUNCTION_EVENT_NOTIFICATION:
            HandleEventNotification(x, reply, smid);
            break;
          case MPI_FUNCTION_DIAG_BUFFER_POST:
          case MPI_FUNCTION_DIAG_RELEASE:
            HandleFwDiagReply(x, reply, smid);
            break;
          default:
            LsiCompleteIO(x, reply, smid);
            break;
        }
        if (t && smid <= x->credit) ReturnSmid(x, t);
        give_back_frame(x, high);
      }
      x->busy = was_busy;
    }
    *slot = ~0ull;
    index = (index + 1) % x->reply_post_depth;
    ++handled;
  }
  if (handled) {
    x->reply_post_index[q] = static_cast<u16>(index);
    lsi_write(x->ReplyPostHostIndex, index | q << 24);
    if (queue == 255) lsi_read(x->ReplyPostHostIndex);
  }
  x->dpc_handled = handled;
  __atomic_clear(&x->dpc_running[q], __ATOMIC_RELEASE);
}

void NonSCB_Func_handler(LsiAdapterExtension* x, const u8* reply, u16 smid) {
  bool topology = smid == ReservedSmid(x, LSI_SMID_TOPOLOGY);
  switch (reply[MPI_MSG_FUNCTION]) {
    case MPI_FUNCTION_SCSI_TASK_MGMT:
      if (topology)
        TopologyReply(x, reply);
      else
        ProcessPALResetReply(x, reply);
      break;
    case MPI_FUNCTION_SAS_IO_UNIT_CONTROL:
    case MPI_FUNCTION_SATA_PASSTHROUGH:
      if (topology) TopologyReply(x, reply);
      break;
    case MPI_FUNCTION_SMP_PASSTHROUGH:
      if (smid == ReservedSmid(x, LSI_SMID_SGPIO))
        ProcessScanUpdateSGPIOReply(x, reply);
      else
        ProcessSMPReply(x, reply, smid);
      break;
    case MPI_FUNCTION_CONFIG:
      if (topology)
        TopologyReply(x, reply);
      else
        FileConfigReply(x, reply, smid);
      break;
    case MPI_FUNCTION_TOOLBOX:
      if (smid == ReservedSmid(x, LSI_SMID_I2C)) {
        x->istwi_status = reply[23];
        // SEQUENCE reports the bytes received, WRITE_DATA the bytes written.
        x->istwi_count = reply[22] == 0x20 ? get_le16(reply + 24) : get_le32(reply + 28);
        x->i2c_ioc_status = static_cast<u16>(get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK);
        ResumeWaitingTask(x, LSI_WAIT_I2C, "PAL Shim I2C thread resume ISR failed - task 0x%x\n");
      }
      break;
    case MPI_FUNCTION_PORT_ENABLE:
      x->port_enable_status = static_cast<u16>(get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK);
      x->port_enable_pending = 0;
      break;
    default:
      break;
  }
}

void HandleEventNotification(LsiAdapterExtension* x, const u8* reply, u16) {
  u16 event = get_le16(reply + MPI_EVENT_REPLY_EVENT);
  if (event == MPI_EVENT_EVENT_CHANGE) x->event_enable_pending = 0;
  if (event == MPI_EVENT_SAS_TOPOLOGY_CHANGE_LIST) ProcessSasTopologyChangeList(x, reply);
  if (event == MPI_EVENT_SAS_ENCL_DEVICE_STATUS_CHANGE) ProcessSasEnclosureStatusChange(x, reply);
  if (!reply[MPI_EVENT_REPLY_ACK_REQUIRED]) return;
  // The acknowledgement borrows a regular SMID: no request stands behind
  // it, so a recovery gives it back without completing anything.
  LsiRequestTracker* t = TakeFreeSmid(x);
  if (!t) {
    UART_Print("PAL Shim: EventAck no credits\n");
    x->recovery_state = 1;
    x->recovery_ticks = 0;
    KickStart(x);
    return;
  }
  t->flags |= LSI_TRACKER_EVENT_ACK;
  u8* f = t->frame;
  vmk_Memset(f, 0, 20);
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_EVENT_ACK;
  put_le16(f + 12, event);
  put_le32(f + 16, get_le32(reply + MPI_EVENT_REPLY_CONTEXT));
  PostRequestDescriptor(x, static_cast<u32>(t->smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
}

void CompleteAllRequests(LsiAdapterExtension* x) {
  if (!x->trackers) return;
  for (u32 s = 1; s <= x->credit; ++s) {
    LsiRequestTracker* t = &x->trackers[s];
    t->flags &= static_cast<u8>(~LSI_TRACKER_EVENT_ACK);
    PALPhyReq_t* owner = t->owner;
    if (!owner) continue;
    t->owner = nullptr;
    physical_request* r = owner->UserCmdPtr;
    if (r && adapter_frame_stale(r, t->frame)) continue;
    if (r) {
      r->driver_status = 4;
      r->iop_error = 20;
    }
    PAL_HISR(x->root, owner);
  }
  // Whatever way the IOC was reset (a hard reset, or one it made itself),
  // it holds no diagnostic buffer now, and no reply will come for the
  // tasks waiting on I2C, GPIO or link-error exchanges.
  FwDiagForceReleaseBuffers(x);
  ResumeWaitingTask(x, LSI_WAIT_I2C, "PAL Shim I2C thread resume ISR failed - task 0x%x\n");
  ResumeWaitingTask(x, LSI_WAIT_LINK, "PAL Shim Link Errors thread resume ISR failed - task 0x%x\n");
}

void MarkDrivesUnreachable(LsiAdapterExtension* x) {
  if (x->drives_unreachable) return;
  UART_Print("PAL Shim: Recovery - drives unreachable, the controller's own commands to them fail\n");
  x->drives_unreachable = 1;
  if (x->root) x->root->flags |= PAL_ADAPTER_UNREACHABLE;
  // What the drives' queues hold of those commands ends now.
  restart_adapter(x->adapter);
}

void MarkDrivesReachable(LsiAdapterExtension* x) {
  if (!x->drives_unreachable) return;
  UART_Print("PAL Shim: Recovery - drives reachable again\n");
  x->drives_unreachable = 0;
  if (x->root) x->root->flags &= ~PAL_ADAPTER_UNREACHABLE;
}

void FreezeMappedDevices(LsiAdapterExtension* x, u8 code) {
  if (!x->map) return;
  for (u32 i = 0; i < x->map_size; ++i) {
    if (!x->map[i].dev_handle) continue;
    vmk_Memset(&x->event, 0, sizeof x->event);
    x->event.Code = code;
    x->event.Adapter = x->adapter;
    x->event.Handle = i;
    PAL_MGR_SetEvent(&x->event);
  }
}
