// The SAS adapter's request path: a physical request becomes an MPI SCSI
// I/O request with its scatter-gather list (chains in the SMID's own chain
// frames, then in the request's adapter list), SMP requests go to the
// adapter's SGPIO target, task management runs one request at a time with
// a queue of forty behind it, and a SCSI I/O address reply is turned into
// the request's outcome.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"

namespace {

// Loaded into tm_countdown each time a task-management request is posted. It goes back to zero
// when the reply arrives or the queue runs empty.
constexpr u32 kTmCountdown = 15;
// What a caller gets when a task-management request is not accepted: no usable adapter, or the
// slot it would be queued in is still taken.
constexpr u32 kRefused = 16;

LsiAdapterExtension* adapter_ext(u8 adapter) { return adapter < PAL_MAX_ADAPTERS ? DevExtArray[adapter] : nullptr; }

// SMIDs count from 1, so SMID 1 has the slot at offset 0. A slot starts with LSI_SENSE_BYTES of
// sense data, and the SMID's chain frames follow it.
u8* sense_buffer(const LsiAdapterExtension* x, u32 smid) { return x->sense_chain + (smid - 1) * x->sense_chain_bytes; }

// The request's scatter-gather entry i: the inline ones, then the overflow
// list (its first word is a share count).
const sg_descriptor* sg_entry(const physical_request* r, u32 i) {
  const physical_transfer_block& t = r->physical_transfer;
  if (i < SG_INLINE_COUNT) return &t.sg[i];
  // An sg_ptr that points back at the inline array means there is no overflow list, so an index
  // past the inline entries has nothing to name. Entry SG_INLINE_COUNT itself is the first of the
  // overflow list, at byte 4.
  if (!t.sg_ptr || t.sg_ptr == t.sg) return nullptr;
  return reinterpret_cast<const sg_descriptor*>(reinterpret_cast<const u8*>(t.sg_ptr) + 4 +
                                                (i - SG_INLINE_COUNT) * sizeof(sg_descriptor));
}

// A simple element takes 12 bytes: a word with the flags above a 24-bit length, then the 64-bit
// address. The mask keeps a long count from running into the flags.
void put_sge(u8* at, u8 flags, u32 length, u64 address) {
  put_le32(at, static_cast<u32>(flags) << MPI_SGE_FLAGS_SHIFT | (length & 0xFFFFFF));
  put_le64(at + 4, address);
}

// A chain element has the size of a simple one, but its first word is split: the low 16 bits hold
// the next segment's length in bytes, and next_offset, counted in 32-bit words, sits above them.
void put_chain(u8* at, u32 length, u32 next_offset, u64 address) {
  put_le32(at, static_cast<u32>(MPI_SGE_CHAIN) << MPI_SGE_FLAGS_SHIFT | next_offset << 16 | (length & 0xFFFF));
  put_le64(at + 4, address);
}

// Completes a request the adapter will not send.
void complete_now(LsiAdapterExtension* x, PALPhyReq_t* p, LsiRequestTracker* t, u8 status, u8 error) {
  if (physical_request* r = p->UserCmdPtr) {
    r->driver_status = status;
    r->iop_error = error;
  }
  // The owner is cleared before the SMID goes back, so CompleteAllRequests cannot find the request
  // and complete it a second time. The lock's scope ends before PAL_HISR is called.
  if (t) {
    t->owner = nullptr;
    LsiLock lock;
    ReturnSmid(x, t);
  }
  PAL_HISR(x->root, p);
}

// The tracker of the frame AllocRequest gave the request, or null.
LsiRequestTracker* tracker_of(LsiAdapterExtension* x, const physical_request* r) {
  if (!r || !r->iop) return nullptr;
  // LSI_shim_AllocRequest stored the SMID in the frame's first two bytes. It can be read only
  // until the frame is built, because SendScsi puts the device handle there and SendSmpRequest
  // clears the frame.
  u32 smid = get_le16(static_cast<const u8*>(r->iop));
  if (smid < 1 || smid > x->credit) return nullptr;
  LsiRequestTracker* t = &x->trackers[smid];
  // The number alone proves little; the tracker counts only if its frame is the very one the
  // request holds.
  return t->frame == r->iop ? t : nullptr;
}

// Fills the frame's list and adds the direction bit to control. On false the list may be half
// written, nothing has been posted, and the caller must complete the request.
bool BuildScatterGather(LsiAdapterExtension* x, physical_request* r, u8* frame, u32 smid, u32* control) {
  const physical_transfer_block& t = r->physical_transfer;
  bool out = t.flags & 1;
  *control |= out ? MPI_SCSIIO_CONTROL_WRITE : MPI_SCSIIO_CONTROL_READ;
  const u8 simple = out ? MPI_SGE_SIMPLE_WRITE : MPI_SGE_SIMPLE_READ;
  const u32 n = t.sg_count;
  if (!n) return false;
  // Entries hold virtual addresses unless host_sg_flags is set, in which case they are used as
  // they are. A physical address of zero counts as a failure.
  auto address = [&](u32 i, u64* a, u32* len) {
    const sg_descriptor* e = sg_entry(r, i);
    if (!e) return false;
    u64 v = static_cast<u64>(e->address_high) << 32 | e->address_low;
    *len = e->count;
    *a = t.host_sg_flags ? v : PAL_API_VirtToPhys(reinterpret_cast<void*>(v));
    return *a != 0;
  };
  // Segments: the frame, the SMID's chain frames, then the adapter list.
  u8* chains = sense_buffer(x, smid) + LSI_SENSE_BYTES;
  u8* seg = frame + MPI_SCSIIO_SGL;
  // cap is the number of simple elements a segment holds when a chain element follows them, so
  // such a segment needs room for cap + 1. With first_capacity 3, chain_capacity 4 and nine
  // entries, the segments hold 3, 4 and 2.
  u32 cap = x->first_capacity;
  u32 used_chain_frames = 0;
  bool first = true;
  u8* last = nullptr;
  // The inner loop advances i; each outer pass fills one segment and, if entries remain, links the
  // next.
  for (u32 i = 0; i < n;) {
    u32 left = n - i;
    u32 here = left > cap ? cap : left;
    for (u32 k = 0; k < here; ++k, ++i) {
      u64 a;
      u32 len;
      if (!address(i, &a, &len)) return false;
      last = seg + k * MPI_SGE_BYTES;
      put_sge(last, simple, len, a);
    }
    if (i >= n) break;
    // More follow: the segment's last simple element closes it and a chain
    // element points at the next segment.
    last[3] |= MPI_SGE_LAST_ELEMENT;
    // The frame records where its chain element is, in 32-bit words from the frame's start. With
    // cap 3 that is 36 bytes, or 9 words, past the start of the list. Later segments get this
    // offset through put_chain instead.
    if (first) frame[2] = static_cast<u8>((cap * MPI_SGE_BYTES + MPI_SCSIIO_SGL) / 4);
    first = false;
    u8* next;
    u32 next_cap;
    if (used_chain_frames < x->chain_frames) {
      next = chains + used_chain_frames * x->frame_size;
      next_cap = x->chain_capacity;
      ++used_chain_frames;
    } else {
      // The SMID's own chain frames are used up, so the rest goes to the request's adapter list.
      // Without one the request cannot be described.
      if (!t.PAL_sg_ptr) return false;
      u64 v = reinterpret_cast<u64>(t.PAL_sg_ptr);
      // Rounds up to a 16-byte boundary: 0x1004 becomes 0x1010. Up to 15 bytes at the start of the
      // list may go unused, so its size must allow for them.
      next = reinterpret_cast<u8*>((v + 15) & ~static_cast<u64>(15));
      next_cap = n - i;  // the rest, in one segment
    }
    u32 rest = n - i;
    u32 elements = rest > next_cap ? next_cap : rest;
    bool chained = rest > next_cap;
    u64 next_phys = PAL_API_VirtToPhys(next);
    if (!next_phys) return false;
    // The length covers the next segment's own chain element if it has one. In the example above,
    // the first chain element gives 5 * 12 = 60 bytes and an offset of 4 * 3 = 12 words; the
    // second gives 24 bytes and offset 0.
    put_chain(seg + here * MPI_SGE_BYTES, chained ? (elements + 1) * MPI_SGE_BYTES : elements * MPI_SGE_BYTES,
              chained ? elements * 3 : 0, next_phys);
    seg = next;
    cap = next_cap;
  }
  // The zero-count check at the top guarantees that last points at an element here.
  last[3] |= MPI_SGE_END_OF_LIST_BITS;
  return true;
}

// The return value is 0 on each path; the caller learns of a failure through the request's status
// fields and PAL_HISR.
u32 SendScsi(LsiAdapterExtension* x, PALPhyReq_t* p) {
  physical_request* r = p->UserCmdPtr;
  LsiRequestTracker* t = tracker_of(x, r);
  if (!t) {
    complete_now(x, p, nullptr, 4, 6);
    return 0;
  }
  // A map index beyond the map names no device (only the SGPIO device has
  // one): the command is refused, not sent to DevHandle 0.
  if (p->Handle >= x->map_size) {
    complete_now(x, p, t, 4, 6);
    return 0;
  }
  // The old value is kept and put back rather than cleared, so a caller that had already set busy
  // still finds it set.
  u8 was_busy = x->busy;
  x->busy = 1;
  u16 dev_handle = x->map[p->Handle].dev_handle;
  u32 smid = t->smid;
  // The owner must be in place before the descriptor is posted, since the DPC finds the request
  // for a reply through it.
  t->owner = p;
  u8* f = t->frame;
  vmk_Memset(f, 0, MPI_SCSIIO_SGL);
  // This overwrites the SMID that tracker_of reads. IssuePALResetRequest later takes the device
  // handle from here when it aborts or queries this request.
  put_le16(f, dev_handle);
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SCSI_IO_REQUEST;
  f[MPI_SCSIIO_SGL_OFFSET0] = MPI_SCSIIO_SGL / 4;
  put_le16(f + MPI_SCSIIO_IO_FLAGS, r->cdb_length);
  // The LUN goes in high byte first: 0x0102 is stored as 01 02.
  f[MPI_SCSIIO_LUN] = static_cast<u8>(r->scsi_lun >> 8);
  f[MPI_SCSIIO_LUN + 1] = static_cast<u8>(r->scsi_lun);
  u32 control = static_cast<u32>(r->q_type & 7) << 8;
  u32 cdb_len = r->cdb_length > 16 ? 16 : r->cdb_length;
  vmk_Memcpy(f + MPI_SCSIIO_CDB, r->cdb, cdb_len);
  put_le32(f + MPI_SCSIIO_DATA_LENGTH, r->physical_transfer.bytes_to_transfer);
  f[MPI_SCSIIO_SENSE_LENGTH] = 255;
  put_le32(f + MPI_SCSIIO_SENSE_LOW, static_cast<u32>(PAL_API_VirtToPhys(sense_buffer(x, smid))));
  // A command without data still carries one element, of length zero, with an address inside its
  // own frame.
  if (!r->physical_transfer.bytes_to_transfer) {
    put_sge(f + MPI_SCSIIO_SGL, MPI_SGE_SINGLE_ELEMENT, 0, PAL_API_VirtToPhys(f + 112));
  } else if (!BuildScatterGather(x, r, f, smid, &control)) {
    // busy is restored before the completion runs, and complete_now takes back the owner set
    // above.
    x->busy = was_busy;
    complete_now(x, p, t, 4, 6);
    return 0;
  }
  // Written only now because BuildScatterGather adds the direction to the queue type bits.
  put_le32(f + MPI_SCSIIO_CONTROL, control);
  // Posting comes last: from here on the IOC may read the frame, so nothing may be written to it
  // any more.
  PostRequestDescriptor(x, ScsiIoDescriptorLow(x, static_cast<u16>(smid), r->msix_vector),
                        static_cast<u32>(dev_handle) << 16);
  x->busy = was_busy;
  return 0;
}

// SMP requests go to the adapter's own SGPIO target only.
u32 SendSmpRequest(LsiAdapterExtension* x, PALPhyReq_t* p) {
  physical_request* r = p->UserCmdPtr;
  LsiRequestTracker* t = tracker_of(x, r);
  if (!t || p->Handle != x->sgpio_handle) {
    UART_Print("PAL Shim: Handle %x is not an SGPIO handle\n", static_cast<u32>(p->Handle));
    complete_now(x, p, t, 4, 6);
    return 0;
  }
  t->owner = p;
  u8* f = t->frame;
  vmk_Memset(f, 0, x->frame_size);
  f[MPI_SMP_PHYSICAL_PORT] = 0xFF;
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SMP_PASSTHROUGH;
  // The address is stored in the frame in the reverse byte order of x->sas_address.
  for (u32 i = 0; i < 8; ++i) f[MPI_SMP_SAS_ADDRESS + i] = x->sas_address[7 - i];
  // With a cdb_length the request bytes travel inside the frame, 16 of them at the most, and
  // ProcessSMPReply copies the response out of the reply frame. Otherwise the two sides are
  // described by scatter-gather entries.
  if (r->cdb_length) {
    f[0] = MPI_SMP_PT_IMMEDIATE;
    put_le16(f + MPI_SMP_REQUEST_LENGTH, r->cdb_length);
    vmk_Memcpy(f + MPI_SMP_SGL, r->cdb, r->cdb_length > 16 ? 16 : r->cdb_length);
  } else {
    const physical_transfer_block& tr = r->physical_transfer;
    // Entry 0 is the request, whose count becomes the request length, and entry 1 closes the list,
    // so both must be there.
    if (tr.sg_count < 2) {
      complete_now(x, p, t, 4, 6);
      return 0;
    }
    auto phys = [&](const sg_descriptor& e) {
      u64 v = static_cast<u64>(e.address_high) << 32 | e.address_low;
      return tr.host_sg_flags ? v : PAL_API_VirtToPhys(reinterpret_cast<void*>(v));
    };
    put_le16(f + MPI_SMP_REQUEST_LENGTH, static_cast<u16>(tr.sg[0].count));
    put_sge(f + MPI_SMP_SGL, 0x56, tr.sg[0].count, phys(tr.sg[0]));
    put_sge(f + MPI_SMP_SGL + MPI_SGE_BYTES, 0x52 | MPI_SGE_END_OF_LIST_BITS, tr.sg[1].count, phys(tr.sg[1]));
  }
  PostRequestDescriptor(x, static_cast<u32>(t->smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Task management

// Sends the outstanding record; false when nothing was sent.
bool IssuePALResetRequest(LsiAdapterExtension* x) {
  // Works on x->tm, which the caller fills first, holding the global lock. tm_type is set only
  // when something is posted, so a false return leaves it as it was.
  LsiTaskMgmtRequest& rec = x->tm;
  // Task management has one reserved SMID above the regular ones, so it does not need a free SMID,
  // but its single frame allows one request at a time.
  u16 smid = ReservedSmid(x, LSI_SMID_TM);
  u8* f = SmidFrame(x, smid);
  vmk_Memset(f, 0, MPI_TM_REQUEST_BYTES);
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SCSI_TASK_MGMT;
  f[MPI_TM_TASK_TYPE] = rec.type;
  auto map_handle = [&]() -> u16 { return rec.device < x->map_size ? x->map[rec.device].dev_handle : 0; };
  u16 dev_handle = 0;
  switch (rec.type) {
    case 2: case 5: case 6: case 9: case 10:
      dev_handle = map_handle();
      f[MPI_TM_LUN] = static_cast<u8>(rec.lun >> 8);
      f[MPI_TM_LUN + 1] = static_cast<u8>(rec.lun);
      break;
    case 1: case 7: {
      LsiRequestTracker* found = nullptr;
      // A zero request skips the search; otherwise it would match any tracker without an owner.
      for (u32 s = 1; s <= x->credit && rec.request; ++s)
        if (reinterpret_cast<u64>(x->trackers[s].owner) == rec.request) found = &x->trackers[s];
      // The request has already finished. A query (type 7) is answered here, while an abort (type
      // 1) reports nothing, and false lets the caller go on to the next record.
      if (!found) {
        if (rec.type == 7)
          PAL_API_CompleteDeviceTaskMgmt(x->adapter, rec.device, rec.lun, PAL_DSC_QUERY_TASK);
        return false;
      }
      dev_handle = get_le16(found->frame);
      f[MPI_TM_LUN] = found->frame[MPI_SCSIIO_LUN];
      f[MPI_TM_LUN + 1] = found->frame[MPI_SCSIIO_LUN + 1];
      put_le16(f + MPI_TM_TASK_MID, found->smid);
      // start was given LUN 0 for these types, so the record takes the device and LUN of the
      // request found; ReportTaskMgmt reports against them.
      rec.device = found->owner->Handle;
      rec.lun = static_cast<u16>(found->frame[MPI_SCSIIO_LUN] << 8 | found->frame[MPI_SCSIIO_LUN + 1]);
      break;
    }
    case 3:
      dev_handle = map_handle();
      // Type 3 serves two resets, told apart by the LUN: 0xFFFF stands for the nexus reset, and
      // ReportTaskMgmt makes the same distinction.
      if (rec.lun == 0xFFFF) f[MPI_TM_MSG_FLAGS] = MPI_TM_MSGFLAGS_NEXUS_RESET_SRST;
      break;
    default:
      UART_Print("PAL Shim TM request type %d unsupported\n", rec.type);
      x->last_error = LSI_ERR_TM_UNSUPPORTED;
      return false;
  }
  put_le16(f, dev_handle);
  // A nonzero tm_type marks a request as outstanding: StartQueueResetRequest queues behind it, and
  // LsiCompleteIO picks the error of terminated commands by it.
  x->tm_type = rec.type;
  x->tm_countdown = kTmCountdown;
  PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_HIGH_PRIORITY, 0);
  return true;
}

// Takes queued requests in arrival order until one is sent.
void IssueNextQueued(LsiAdapterExtension* x) {
  for (;;) {
    LsiTaskMgmtRequest& slot = x->tm_queue[x->tm_take];
    // A zero type marks an empty slot. Slots are filled in ring order, so an empty one at tm_take
    // means the whole queue is empty.
    if (!slot.type) break;
    x->tm = slot;
    vmk_Memset(&slot, 0, sizeof slot);
    x->tm_take = (x->tm_take + 1) % LSI_TM_QUEUE;
    // A record that could not be sent is dropped, and the loop tries the next one, so it cannot
    // hold up those behind it.
    if (IssuePALResetRequest(x)) return;
  }
  // Back to idle, so that the next StartQueueResetRequest posts directly.
  x->tm_type = 0;
  x->tm_countdown = 0;
}

// A TM outcome reported for the record, as the table of its type says.
void ReportTaskMgmt(LsiAdapterExtension* x, const LsiTaskMgmtRequest& rec, bool ok, u8 response, const u8* info) {
  u8 a = x->adapter;
  u64 d = rec.device;
  switch (rec.type) {
    // Nothing is reported for the abort itself. The aborted command gets its own error in
    // LsiCompleteIO when its terminated reply arrives.
    case 1:
      break;
    case 2:
      PAL_API_SetDeviceState(a, d, rec.lun, ok ? PAL_DSC_ABORT_TASK_SET_DONE : PAL_DSC_ABORT_DONE_OUTSTANDING);
      break;
    case 3:
      if (rec.lun == 0xFFFF)
        PAL_API_CompleteDeviceTaskMgmt(a, d, 0, ok ? PAL_DSC_RESET_DONE : PAL_DSC_ITN_RESET_FAILED);
      else
        PAL_API_SetDeviceState(a, d, 0xFFFF, ok ? PAL_DSC_RESET_DONE : PAL_DSC_RESET_FAILED);
      break;
    case 5:
      PAL_API_SetDeviceState(a, d, rec.lun, ok ? PAL_DSC_RESET_DONE : PAL_DSC_RESET_FAILED);
      break;
    case 6:
      PAL_API_CompleteDeviceTaskMgmt(a, d, rec.lun, ok ? PAL_DSC_ABORT_TASK_SET_DONE : PAL_DSC_ABORT_DONE_OUTSTANDING);
      break;
    case 7: case 9: case 10: {
      // The result pointers are optional and are written only on success; after a failure the
      // caller's byte stays as it was.
      if (ok && rec.result1) *reinterpret_cast<u8*>(rec.result1) = response;
      // info is null when ReportAsReset comes through here, as no reply exists then.
      if (ok && rec.type == 10 && rec.result3 && info) vmk_Memcpy(reinterpret_cast<u8*>(rec.result3), info, 3);
      u32 good = rec.type == 7 ? PAL_DSC_QUERY_TASK_ALT : rec.type == 9 ? PAL_DSC_QUERY_TASK_SET_ALT : PAL_DSC_QUERY_ASYNC_EVENT_ALT;
      u32 bad = rec.type == 7 ? PAL_DSC_QUERY_TASK : rec.type == 9 ? PAL_DSC_QUERY_TASK_SET : PAL_DSC_QUERY_ASYNC_EVENT;
      PAL_API_CompleteDeviceTaskMgmt(a, d, rec.lun, ok ? good : bad);
      break;
    }
    default:
      UART_Print("PAL Shim TM reply type %d unsupported\n", rec.type);
      x->last_error = LSI_ERR_TM_UNSUPPORTED;
      break;
  }
}

u32 start(u8 adapter, u64 device, u16 lun, u8 type, u64 request = 0, void* result1 = nullptr, void* result3 = nullptr) {
  LsiAdapterExtension* x = adapter_ext(adapter);
  if (!x || !x->trackers) return kRefused;
  // The record may live on the stack because StartQueueResetRequest copies it into x->tm or the
  // queue.
  LsiTaskMgmtRequest rec{};
  rec.request = request;
  rec.device = device;
  rec.result1 = reinterpret_cast<u64>(result1);
  rec.result3 = reinterpret_cast<u64>(result3);
  rec.lun = lun;
  rec.type = type;
  return StartQueueResetRequest(x, &rec);
}

}  // namespace

// ---------------------------------------------------------------------------

u32 LSI_shim_SendRequest(PALRootRecord* root, PALPhyReq_t* p) {
  auto* x = static_cast<LsiAdapterExtension*>(root->adapter_ext);
  // Nonzero is returned only when there is no adapter or no request. In the other cases the
  // request ends through PAL_HISR, even when it is refused.
  if (!x || !p) return 1;
  switch (p->RequestType) {
    case PAL_REQ_TYPE_SAS:
      return SendScsi(x, p);
    case PAL_REQ_TYPE_SMP:
      return SendSmpRequest(x, p);
    case PAL_REQ_TYPE_ADAPTER: {
      // Looked up before SendAdapRequest, because the SMID is read from the frame and may be gone
      // once a request has been built there.
      LsiRequestTracker* t = tracker_of(x, p->UserCmdPtr);
      if (SendAdapRequest(x, p, 0) == 0) return 0;
      complete_now(x, p, t, 4, 48);
      return 0;
    }
    default:
      UART_Print("PAL Shim: Unsupported request type %d\n", p->RequestType);
      complete_now(x, p, tracker_of(x, p->UserCmdPtr), 4, 48);
      return 0;
  }
}

u32 StartQueueResetRequest(LsiAdapterExtension* x, const LsiTaskMgmtRequest* request) {
  // Held across the idle test, the post and the queue update, so two callers cannot both find
  // tm_type zero and use the one reserved frame.
  LsiLock lock;
  if (x->recovery_state) {
    // The recovery resets the IOC and ends every request it held (they
    // were ended when it began): what a task-management request asks is
    // done by it, and the request is reported at once as the recovery
    // reports the ones it finds queued. A refusal here would count as a
    // failed reset, and a failed reset stops the firmware.
    ReportAsReset(x, *request);
    return 0;
  }
  if (!x->tm_type) {
    x->tm = *request;
    if (!IssuePALResetRequest(x)) {
      x->tm_type = 0;
      x->tm_countdown = 0;
    }
    return 0;
  }
  LsiTaskMgmtRequest& slot = x->tm_queue[x->tm_put];
  // The put position reaches a slot still in use only when the ring is full: after forty queued
  // requests it is back at tm_take.
  if (slot.type) {
    UART_Print("PAL Shim fail TM request - queue full\n");
    x->last_error = LSI_ERR_TM_QUEUE_FULL;
    return kRefused;
  }
  slot = *request;
  x->tm_put = (x->tm_put + 1) % LSI_TM_QUEUE;
  return 0;
}

void ProcessPALResetReply(LsiAdapterExtension* x, const u8* reply) {
  if (!x->tm_type) return;  // a reply nobody waits for any more
  // A copy, because IssueNextQueued overwrites x->tm.
  LsiTaskMgmtRequest rec = x->tm;
  bool ok = (get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK) == MPI_IOCSTATUS_SUCCESS;
  x->tm_countdown = 0;
  // tm_type is still set during the report, so a request started from within it is queued rather
  // than written over the current one; IssueNextQueued then picks it up.
  ReportTaskMgmt(x, rec, ok, reply[MPI_TM_REPLY_RESPONSE_CODE], reply + MPI_TM_REPLY_RESPONSE_INFO);
  IssueNextQueued(x);
}

void ReportTaskMgmtAfterReset(LsiAdapterExtension* x) {
  // One place more than the queue, for the request that was outstanding.
  LsiTaskMgmtRequest pending[LSI_TM_QUEUE + 1];
  u32 n = 0;
  if (x->tm_type) pending[n++] = x->tm;
  for (u32 i = 0; i < LSI_TM_QUEUE; ++i) {
    // Starting at tm_take keeps the order of arrival, with the outstanding request ahead of the
    // queued ones.
    LsiTaskMgmtRequest& slot = x->tm_queue[(x->tm_take + i) % LSI_TM_QUEUE];
    if (slot.type) pending[n++] = slot;
  }
  // The state is emptied before anything is reported, so a request started by one of the reports
  // meets a clean queue and is not wiped afterwards.
  x->tm_type = 0;
  x->tm_countdown = 0;
  vmk_Memset(x->tm_queue, 0, sizeof x->tm_queue);
  x->tm_put = x->tm_take = 0;
  for (u32 i = 0; i < n; ++i) ReportAsReset(x, pending[i]);
}

// Ends a task-management request as if it had succeeded, without reaching
// the IOC; the queries find nothing.
void ReportAsReset(LsiAdapterExtension* x, const LsiTaskMgmtRequest& rec) {
  switch (rec.type) {
    // The queries get the codes that ReportTaskMgmt uses for a failed query, and their result
    // bytes are not written.
    case 7: PAL_API_CompleteDeviceTaskMgmt(x->adapter, rec.device, rec.lun, PAL_DSC_QUERY_TASK); break;
    case 9: PAL_API_CompleteDeviceTaskMgmt(x->adapter, rec.device, rec.lun, PAL_DSC_QUERY_TASK_SET); break;
    case 10: PAL_API_CompleteDeviceTaskMgmt(x->adapter, rec.device, rec.lun, PAL_DSC_QUERY_ASYNC_EVENT); break;
    default: ReportTaskMgmt(x, rec, true, 0, nullptr); break;
  }
}

// The LUN argument is not used: IssuePALResetRequest takes the LUN from the frame of the request
// to be aborted.
u32 LSI_shim_AbortTask(u8 adapter, u64 handle, u32, PALPhyReq_t* request) {
  return start(adapter, handle, 0, 1, reinterpret_cast<u64>(request));
}
u32 LSI_shim_AbortTaskSet(u8 adapter, u64 handle, u32 lun) { return start(adapter, handle, static_cast<u16>(lun), 2); }
u32 LSI_shim_ResetLU(u8 adapter, u64 handle, u32 lun) { return start(adapter, handle, static_cast<u16>(lun), 5); }
u32 LSI_shim_ResetDevice(u8 adapter, u64 handle) { return start(adapter, handle, 0, 3); }
u32 LSI_shim_DeviceITNexusReset(u8 adapter, u64 handle) { return start(adapter, handle, 0xFFFF, 3); }
u32 LSI_shim_ClearTaskSet(u8 adapter, u64 handle, u32 lun) { return start(adapter, handle, static_cast<u16>(lun), 6); }
u32 LSI_shim_QueryTask(u8 adapter, u64 handle, u32, PALPhyReq_t* request, void* response) {
  return start(adapter, handle, 0, 7, reinterpret_cast<u64>(request), response);
}
u32 LSI_shim_QueryTaskSet(u8 adapter, u64 handle, u32 lun, void* response) {
  return start(adapter, handle, static_cast<u16>(lun), 9, 0, response);
}
u32 LSI_shim_QueryAsyncEvent(u8 adapter, u64 handle, u32 lun, void* response) {
  // The response byte is followed by three bytes of further information, so the caller's buffer
  // must hold four.
  return start(adapter, handle, static_cast<u16>(lun), 10, 0, response, static_cast<u8*>(response) + 1);
}

// ---------------------------------------------------------------------------
// Completion of a SCSI I/O address reply

void LsiCompleteIO(LsiAdapterExtension* x, const u8* reply, u16 smid) {
  // The DPC sends here whatever its own switch does not name, such as configuration and port
  // enable replies; these are passed on.
  if (reply[MPI_MSG_FUNCTION] != MPI_FUNCTION_SCSI_IO_REQUEST) {
    NonSCB_Func_handler(x, reply, smid);
    return;
  }
  LsiRequestTracker* t = smid >= 1 && smid <= x->credit ? &x->trackers[smid] : nullptr;
  if (!t || !t->owner) {
    UART_Print("PAL Shim CompleteIO: NULL request ptr\n");
    return;
  }
  PALPhyReq_t* owner = t->owner;
  // Cleared before the completion, so a recovery cannot complete the request again. The SMID
  // itself is returned by the DPC after this function.
  t->owner = nullptr;
  physical_request* r = owner->UserCmdPtr;
  // A request completed without its frame (and perhaps sent again) gets
  // nothing from this reply.
  if (!r || adapter_frame_stale(r, t->frame)) return;
  u16 status = get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK;
  u32 log_info = get_le32(reply + MPI_REPLY_IOC_LOG_INFO);
  bool busy_log = (log_info >> 16) == 0x3117u;
  u8 raw = reply[MPI_SCSIIO_REPLY_SCSI_STATUS];
  u8 state = reply[MPI_SCSIIO_REPLY_SCSI_STATE];
  u32 transfer = get_le32(reply + MPI_SCSIIO_REPLY_TRANSFER_COUNT);
  u32 sense_count = get_le32(reply + MPI_SCSIIO_REPLY_SENSE_COUNT);
  u32 bytes = r->physical_transfer.bytes_to_transfer;
  owner->PLErr = status;
  // Nothing of an earlier attempt's outcome stays.
  r->iop_residual = 0;
  // The outcome for a status the switch does not list. The sense and status rules further down may
  // still replace what the switch chooses.
  u8 ds = 4, err = 49;
  bool with_sense_rules = true;
  switch (status) {
    case MPI_IOCSTATUS_SUCCESS: ds = 0; err = 0; break;
    case MPI_IOCSTATUS_INVALID_FUNCTION: err = 48; break;
    case MPI_IOCSTATUS_INVALID_SGL:
    case MPI_IOCSTATUS_SCSI_INVALID_DEVHANDLE: err = 6; break;
    case MPI_IOCSTATUS_SCSI_RECOVERED_ERROR:
      if (r->physical_transfer.flags & 0x4) {
        err = 4;
        raw = 2;
      } else {
        ds = 2;
        err = 0;
      }
      break;
    case MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE: err = 10; break;
    case MPI_IOCSTATUS_SCSI_DATA_OVERRUN:
      err = 18;
      // The excess over what was asked: 4608 bytes moved for a request of 4096 leave 512.
      r->iop_residual = transfer - bytes;
      break;
    case MPI_IOCSTATUS_SCSI_DATA_UNDERRUN:
      // For these two statuses the short transfer is not the error, so no residual is set; the
      // status rules below turn the outcome into 4 and 4.
      if (raw == 0x08 || raw == 0x28) {
        ds = 0;
        err = 0;
      } else {
        ds = 2;
        err = 34;
        // The part that did not arrive: 1024 bytes moved of 4096 leave 3072.
        r->iop_residual = bytes - transfer;
      }
      break;
    case MPI_IOCSTATUS_SCSI_IO_DATA_ERROR:
    case MPI_IOCSTATUS_EEDP_GUARD_ERROR:
    case MPI_IOCSTATUS_EEDP_REF_TAG_ERROR:
    case MPI_IOCSTATUS_EEDP_APP_TAG_ERROR:
      UART_Print("PAL Shim CompleteIO: EEDP error %x\n", status);
      err = 15;
      break;
    case MPI_IOCSTATUS_SCSI_PROTOCOL_ERROR: err = 20; break;
    case MPI_IOCSTATUS_SCSI_TASK_TERMINATED:
      // The outstanding task-management type tells why the command ended. This works while tm_type
      // still names that request, before its own reply has been handled.
      switch (x->tm_type) {
        case 1: case 2: case 6: err = 2; break;
        case 3: err = 23; break;
        case 5: err = 39; break;
        default: err = 49; break;
      }
      // The timeout mark takes precedence over the task-management type and is used once, so it
      // does not colour a later attempt.
      if (r->abort_on_timeout) {
        err = 11;
        r->abort_on_timeout = 0;
      }
      break;
    case MPI_IOCSTATUS_SCSI_IOC_TERMINATED:
      if (busy_log) {
        // Treated as if the device had answered 0x08, which the status rules below turn into 4 and
        // 4. The log information is then not stored in PLErrLog.
        raw = 0x08;
      } else {
        err = 2;
      }
      break;
    case MPI_IOCSTATUS_SCSI_EXT_TERMINATED: err = 46; break;
    case MPI_IOCSTATUS_BUSY:
    case MPI_IOCSTATUS_SCSI_RESIDUAL_MISMATCH: err = 4; break;
    default: break;
  }
  if (state & MPI_SCSI_STATE_AUTOSENSE_VALID) {
    // The whole sense as far as the request keeps it: descriptor sense
    // carries the failing block beyond the first 18 bytes.
    u32 n = sense_count < PHYSICAL_SENSE_BYTES ? sense_count : PHYSICAL_SENSE_BYTES;
    if (n > LSI_SENSE_BYTES) n = LSI_SENSE_BYTES;
    // Cleared in full first, so that short sense data leaves no bytes of an earlier command behind
    // it.
    vmk_Memset(&r->iop_sense_byte_0, 0, PHYSICAL_SENSE_BYTES);
    // The buffer belongs to the SMID and must be read before the DPC gives the SMID back, since
    // the next request with it uses the same buffer.
    vmk_Memcpy(&r->iop_sense_byte_0, sense_buffer(x, smid), n);
    ds = 4;
    err = 4;
  } else if (state & MPI_SCSI_STATE_AUTOSENSE_FAILED) {
    ds = 4;
    err = 16;
  } else if ((state & MPI_SCSI_STATE_RESPONSE_INFO_VALID) && get_le32(reply + MPI_SCSIIO_REPLY_RESPONSE_INFO) &&
             ds != 4) {
    ds = 4;
    err = 15;
    raw = 0;
    with_sense_rules = false;
  }
  // Runs after the sense handling and overrides it: valid sense sets error 4, but with a raw
  // status of 0x18 the request ends with 49.
  if (with_sense_rules) {
    if (raw == 0x18 || raw == 0x22 || raw == 0x40) {
      ds = 4;
      err = 49;
    } else if (raw == 0x08 || raw == 0x28) {
      ds = 4;
      err = 4;
    }
  }
  if (!busy_log) owner->PLErrLog = log_info;
  r->driver_status = ds;
  r->iop_error = err;
  // The status is stored shifted down by one bit: 0x02 becomes 1 and 0x28 becomes 0x14.
  r->iop_scsi_status = static_cast<u8>(raw >> 1);
  // Last, because the completion hands the request back with the fields set above as its outcome.
  PAL_HISR(x->root, owner);
}

void ProcessSMPReply(LsiAdapterExtension* x, const u8* reply, u16 smid) {
  LsiRequestTracker* t = smid >= 1 && smid <= x->credit ? &x->trackers[smid] : nullptr;
  if (!t || !t->owner) {
    UART_Print("PAL Shim ProcessSMPReply: NULL request ptr\n");
    return;
  }
  PALPhyReq_t* owner = t->owner;
  t->owner = nullptr;
  physical_request* r = owner->UserCmdPtr;
  if (!r || adapter_frame_stale(r, t->frame)) return;
  // Kept unmasked, because the log information flag tested at the end lies outside the status
  // mask.
  u16 status = get_le16(reply + MPI_REPLY_IOC_STATUS);
  // Failure is assumed first; only a clean IOC status together with a zero SAS status replaces it.
  r->driver_status = 4;
  r->iop_error = 4;
  if ((status & MPI_IOCSTATUS_MASK) == 0 && reply[MPI_SMP_REPLY_SAS_STATUS] == 0) {
    const physical_transfer_block& tr = r->physical_transfer;
    if (r->cdb_length && tr.sg_count >= 1) {
      // A physical address cannot be used as a copy target, so the response is left out, yet the
      // request still ends as a success.
      if (tr.host_sg_flags) {
        UART_Print("PAL Shim ProcessSMPReply: sg is physical\n");
      } else {
        u32 n = get_le16(reply + MPI_SMP_REPLY_RESPONSE_LENGTH);
        // The copy is bounded by the caller's entry and by what a reply frame can hold after its
        // header. A reported length of 60 with an entry of 32 copies at most 32 bytes.
        if (n > tr.sg[0].count) n = tr.sg[0].count;
        u32 room = x->reply_size > MPI_SMP_REPLY_RESPONSE_DATA ? x->reply_size - MPI_SMP_REPLY_RESPONSE_DATA : 0;
        if (n > room) n = room;
        u64 a = static_cast<u64>(tr.sg[0].address_high) << 32 | tr.sg[0].address_low;
        vmk_Memcpy(reinterpret_cast<void*>(a), reply + MPI_SMP_REPLY_RESPONSE_DATA, n);
      }
    }
    r->driver_status = 0;
    r->iop_error = 0;
  }
  if (status & MPI_IOCSTATUS_FLAG_LOG_INFO_AVAILABLE) owner->PLErrLog = get_le32(reply + MPI_REPLY_IOC_LOG_INFO);
  PAL_HISR(x->root, owner);
}
