// The SAS adapter's adapter requests: MPI requests a host tool passes to the
// IOC itself (facts, configuration pages, firmware download and upload),
// and the operations on the IOC's firmware diagnostic buffers (register,
// unregister, query, read, release).
//
// The request's data buffer holds, at the offset its CDB gives, a small
// header and then either the MPI request (followed by a reply area and the
// data) or the diagnostic operation's record. The buffer is reached piece
// by piece through its scatter-gather entries, never past their end.
#include "cli/uart.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"
#include "raid/drive_queue.h"
#include "resource/mem.h"
#include "resource/physical_request.h"

namespace {

// Returned when a request is turned down before anything is posted or finished. PAL_HISR has not
// been called for it then, so ending the request is left to the caller.
constexpr u32 kRefused = 0x80000000u;
constexpr u8 kAdapterRequestMark = 0x6B;
// The kind is read from cdb[12], so 13 bytes is the least that can be parsed.
constexpr u32 kMinCdb = 13;
constexpr u8 kKindMpi = 1, kKindDiag = 2;
constexpr u32 kMpiHeader = 8;
constexpr u16 kFlagDataOut = 0x0001, kFlagSense = 0x4000, kFlagBidirectional = 0x8000;
constexpr u32 kSenseArea = 255;

// Diagnostic operations and results.
enum : u32 { kOpRegister = 1, kOpUnregister = 2, kOpQuery = 3, kOpRead = 4, kOpRelease = 5 };
// Results as the diagnostic code knows them. The host sees them unchanged only in a prefix;
// otherwise they pass through translate().
enum : u32 {
  kDiagSuccess = 0,
  kDiagBadField = 3,
  kDiagPostFailed = 16,
  kDiagIdentity = 17,
  kDiagNotEnabled = 18,
  kDiagNotSupported = 19,
  kDiagReleased = 20,
};
constexpr u32 kRegisterBytes = 116, kIdBytes = 12, kQueryBytes = 120, kReadHeader = 24;
// The prefix lies directly before the header: its status word is at its start, 28 bytes before the
// header, and its signature fills its last 8 bytes.
constexpr u32 kPrefixBytes = 28;
constexpr char kPrefixSignature[] = "FwDiag  ";
constexpr u16 kQueryAlways = 0x1, kQueryHeldOrPosted = 0x2, kQueryPosted = 0x4;
constexpr u16 kReadReregister = 0x1, kReadReleasedByReset = 0x2;

// ---------------------------------------------------------------------------
// The request's data buffer

struct RequestBuffer {
  physical_request* r;
  u64 size;  // what the CDB gives, bounded by the list's own bytes

  // Finds entry i in the inline array or, past SG_INLINE_COUNT, in the external list, whose
  // descriptors begin 4 bytes into it. Returns the physical address, or 0 when there is no such
  // list; *length is then left untouched, which is why callers start it at 0.
  u64 entry_address(u32 i, u32* length) const {
    const physical_transfer_block& t = r->physical_transfer;
    const sg_descriptor* e = nullptr;
    if (i < SG_INLINE_COUNT)
      e = &t.sg[i];
    else if (t.sg_ptr && t.sg_ptr != t.sg)
      e = reinterpret_cast<const sg_descriptor*>(reinterpret_cast<const u8*>(t.sg_ptr) + 4 +
                                                 (i - SG_INLINE_COUNT) * sizeof(sg_descriptor));
    if (!e) return 0;
    *length = e->count;
    u64 v = static_cast<u64>(e->address_high) << 32 | e->address_low;
    // All ones marks every entry as physical. Otherwise bit i speaks for entry i, and the test i <
    // 64 keeps the shift within the word; entries without a set bit hold virtual addresses and are
    // translated.
    bool physical = t.host_sg_flags == ~0ull || (i < 64 && ((t.host_sg_flags >> i) & 1));
    return physical ? v : PAL_API_VirtToPhys(reinterpret_cast<void*>(v));
  }

  // One entry that cannot be mapped makes the sum 0. request_buffer then yields size 0, and both
  // request kinds refuse such a buffer.
  u64 list_bytes() const {
    u64 n = 0;
    for (u32 i = 0; i < r->physical_transfer.sg_count; ++i) {
      u32 len = 0;
      if (!entry_address(i, &len)) return 0;
      n += len;
    }
    return n;
  }

  // Copies between the buffer at `offset` and `p`; false when any part
  // lies outside the buffer or cannot be mapped.
  bool move(u64 offset, void* p, u64 n, bool to_buffer) const {
    // Offsets and lengths come from 32-bit fields, so this 64-bit sum cannot wrap. Nothing is
    // copied when the range does not fit.
    if (offset + n > size) return false;
    u8* at = static_cast<u8*>(p);
    u64 base = 0;
    for (u32 i = 0; i < r->physical_transfer.sg_count && n; ++i) {
      u32 len = 0;
      u64 phys = entry_address(i, &len);
      if (!phys) return false;
      // `base` is the buffer offset at which entry i begins. With entries of 100 and 200 bytes,
      // offset 90 and n 30, the first entry gives 10 bytes from its byte 90 and the second gives
      // 20 from its start.
      if (offset < base + len) {
        u64 skip = offset - base;
        u64 here = len - skip < n ? len - skip : n;
        OS_buffer_entry e{phys + skip, static_cast<u32>(here)};
        // Only the part in use is mapped, and it is unmapped before the next entry, so there is
        // one mapping at a time.
        u8* v = static_cast<u8*>(PAL_API_GetVirtualRequestBuffer(&e, 1));
        if (!v) return false;
        if (to_buffer)
          vmk_Memcpy(v, at, here);
        else
          vmk_Memcpy(at, v, here);
        PAL_API_FreeVirtualRequestBuffer(v, 1);
        at += here;
        offset += here;
        n -= here;
      }
      base += len;
    }
    return n == 0;
  }
  bool read(u64 offset, void* p, u64 n) const { return move(offset, p, n, false); }
  bool write(u64 offset, const void* p, u64 n) const { return move(offset, const_cast<void*>(p), n, true); }
  // A range outside the buffer reads as 0, because `b` starts zeroed and `move` refuses before
  // copying. Callers check the size first where 0 would be misleading.
  u32 get32(u64 offset) const {
    u8 b[4] = {};
    read(offset, b, 4);
    return get_le32(b);
  }
  u16 get16(u64 offset) const {
    u8 b[2] = {};
    read(offset, b, 2);
    return static_cast<u16>(get_le16(b));
  }
  void put32(u64 offset, u32 v) const {
    u8 b[4];
    put_le32(b, v);
    write(offset, b, 4);
  }
  void put16(u64 offset, u16 v) const {
    u8 b[2];
    put_le16(b, v);
    write(offset, b, 2);
  }
};

// The size is the smaller of the CDB's big-endian length (bytes 7 to 10) and the bytes in the
// list, so a declared length cannot lead past the entries.
RequestBuffer request_buffer(physical_request* r) {
  RequestBuffer b{r, 0};
  u64 list = b.list_bytes();
  u64 declared = get_be32(r->cdb + 7);
  b.size = declared < list ? declared : list;
  return b;
}

u64 header_offset(const physical_request* r) { return get_be32(r->cdb + 2); }

// The request's frame carries its SMID in the first two bytes. The SMID must be within 1 to
// credit, and the tracker must own this very frame. The lookup has to come before the frame is
// cleared for a new message; after that only t->smid still has the number.
LsiRequestTracker* tracker_of(LsiAdapterExtension* x, const physical_request* r) {
  if (!r || !r->iop) return nullptr;
  u32 smid = get_le16(static_cast<const u8*>(r->iop));
  if (smid < 1 || smid > x->credit) return nullptr;
  LsiRequestTracker* t = &x->trackers[smid];
  return t->frame == r->iop ? t : nullptr;
}

// One 12-byte element: the flags above a 24-bit length in the first dword, then the 64-bit
// address.
void put_sge(u8* at, u8 flags, u32 length, u64 address) {
  put_le32(at, static_cast<u32>(flags) << MPI_SGE_FLAGS_SHIFT | (length & 0xFFFFFF));
  put_le64(at + 4, address);
}

// Calls `piece` with the physical address and length of each piece of
// [lo, hi) of the request's buffer, in order; false when an entry cannot be
// mapped, `piece` refuses, or the buffer ends before hi.
template <typename Piece>
bool for_each_piece(const RequestBuffer& b, u64 lo, u64 hi, Piece piece) {
  u64 base = 0;
  for (u32 i = 0; i < b.r->physical_transfer.sg_count && base < hi; ++i) {
    u32 len = 0;
    u64 phys = b.entry_address(i, &len);
    if (!phys) return false;
    // Clips the entry to the range asked for. With entries of 100 and 200 bytes and the range [50,
    // 150), the pieces are the last 50 bytes of the first entry and the first 50 of the second.
    u64 from = lo > base ? lo : base, to = hi < base + len ? hi : base + len;
    if (from < to && !piece(phys + (from - base), static_cast<u32>(to - from))) return false;
    base += len;
  }
  return base >= hi;
}

// The list over [lo, lo + n) of the request's buffer, right after the
// request in the frame; chains into the SMID's chain frames. Each chain
// element says how long the segment it points to is ((elements + 1) x 12
// with its own chain element at elements x 3 dwords, or elements x 12 for
// the last), so the pieces are counted first.
bool BuildIoctlScatterGather(LsiAdapterExtension* x, const RequestBuffer& b, u8* frame, u32 request_bytes, u32 smid,
                             u64 lo, u64 n, bool out) {
  const u8 simple = out ? MPI_SGE_SIMPLE_WRITE : MPI_SGE_SIMPLE_READ;
  const u64 hi = lo + n;
  u32 total = 0;
  // First pass, only to count; an empty range finds no piece and is refused here.
  if (!for_each_piece(b, lo, hi, [&](u64, u32) { return ++total != 0; }) || !total) return false;
  u8* seg = frame + request_bytes;
  // One element's room is kept back for a chain. With a 128-byte frame and a 28-byte request that
  // leaves (128 - 28 - 12) / 12 = 7 simple elements. The caller has checked that the request and
  // one element fit, so the subtraction cannot wrap; cap may still be 0, and then `last` is null
  // and the list is refused.
  u32 cap = (x->frame_size - request_bytes - MPI_SGE_BYTES) / MPI_SGE_BYTES;
  u32 placed = 0, in_seg = 0, chain_frames = 0;
  u8* last = nullptr;
  // Each SMID has its own area, beginning with the sense bytes and followed by its chain frames,
  // so lists of requests in flight never share a frame.
  u8* chains = x->sense_chain + (smid - 1) * x->sense_chain_bytes + LSI_SENSE_BYTES;
  bool ok = for_each_piece(b, lo, hi, [&](u64 phys, u32 len) {
    // Tested when a further piece arrives, so a list that exactly fills a segment gets no chain.
    if (in_seg == cap) {
      // The segment is full: its last element closes it and a chain
      // element points at the next chain frame.
      if (chain_frames >= x->chain_frames || !last) return false;
      last[3] |= MPI_SGE_LAST_ELEMENT;
      u8* next = chains + chain_frames * x->frame_size;
      // The first chain element's place in the frame, in dwords: 7 elements after a 28-byte
      // request put it at byte 112, so 28 is stored.
      if (chain_frames == 0) frame[2] = static_cast<u8>((request_bytes + cap * MPI_SGE_BYTES) / 4);
      ++chain_frames;
      // With 20 pieces left and a chain_capacity of 9, the next segment holds 9 and a chain
      // (offset 27 dwords, 120 bytes), the one after it the same for 11 left, and the last holds 2
      // (offset 0, 24 bytes).
      u32 rest = total - placed;
      bool chained = rest > x->chain_capacity;
      u32 elements = chained ? x->chain_capacity : rest;
      // Still the old segment: the chain element goes into the slot kept back there, before `seg`
      // moves on.
      u8* at = seg + in_seg * MPI_SGE_BYTES;
      put_le32(at, static_cast<u32>(MPI_SGE_CHAIN) << MPI_SGE_FLAGS_SHIFT | (chained ? elements * 3 : 0) << 16 |
                      ((chained ? elements + 1 : elements) * MPI_SGE_BYTES));
      put_le64(at + 4, PAL_API_VirtToPhys(next));
      seg = next;
      cap = x->chain_capacity;
      in_seg = 0;
    }
    last = seg + in_seg * MPI_SGE_BYTES;
    put_sge(last, simple, len, phys);
    ++in_seg;
    ++placed;
    return true;
  });
  if (!ok || !last) return false;
  last[3] |= MPI_SGE_END_OF_LIST_BITS;
  return true;
}

// ---------------------------------------------------------------------------
// MPI pass-through

u32 invalid_input() {
  UART_Print("PAL Shim: SendAdapRequest invalid input parameter\n");
  return kRefused;
}

// Checks header, layout and function in that order, builds the message in the tracker's frame and
// posts it. A return of 0 means that CheckMpiIoctlReply will finish the request.
u32 SendMpiRequest(LsiAdapterExtension* x, PALPhyReq_t* p, LsiRequestTracker* t) {
  physical_request* r = p->UserCmdPtr;
  RequestBuffer b = request_buffer(r);
  const u64 h = header_offset(r);
  if (!r->physical_transfer.sg_count || !b.size) {
    UART_Print("PAL Shim: SendAdapRequest NULL virtual request buffer\n");
    return kRefused;
  }
  // The header holds the flags in bytes 0 and 1, the request's length in dwords in bytes 2 and 3
  // and the data size in bytes 4 to 7.
  u8 head[kMpiHeader] = {};
  if (h + kMpiHeader > b.size || !b.read(h, head, sizeof head)) return invalid_input();
  const u16 flags = static_cast<u16>(get_le16(head));
  const u32 request_bytes = get_le16(head + 2) * 4;
  const u32 data_size = get_le32(head + 4);
  const bool bidirectional = flags & kFlagBidirectional;
  const bool out = flags & kFlagDataOut;
  // A bidirectional request packs two sizes into the field, the low half out and the high half in.
  // It is only sized here; the direction check further down refuses it.
  const u64 out_size = bidirectional ? (data_size & 0xFFFF) : out ? data_size : 0;
  const u64 in_size = bidirectional ? (data_size >> 16) : out ? 0 : data_size;
  const u64 sense = (flags & kFlagSense) ? kSenseArea : 0;
  // The whole layout, from the header's offset, in 64 bits: header,
  // request, the reply area (not when the flags ask only for data out),
  // the data and the sense area.
  const u64 data_at = h + kMpiHeader + request_bytes + (flags == kFlagDataOut ? 0 : x->reply_size);
  const u64 data_bytes = out_size + in_size;
  // The largest of three layouts counts. For h 0, a 28-byte request, reply_size 128 and 512 bytes
  // in, they come to 36, 640 and 8 + 28 + 128 + 512 = 676, so 676 bytes are needed.
  u64 needed = h + request_bytes + kMpiHeader + out_size;
  u64 reply_need = h + x->reply_size + in_size + sense;
  if (reply_need > needed) needed = reply_need;
  u64 layout = (data_bytes ? data_at + data_bytes : h + kMpiHeader + request_bytes) + sense;
  if (layout > needed) needed = layout;
  if (needed > b.size) {
    UART_Print("PAL Shim: SendAdapRequest buffer size of %d bytes\n", static_cast<int>(b.size));
    // Limited to what %d can print.
    UART_Print("          needs to be %d bytes.\n", static_cast<int>(needed > 0x7FFFFFFF ? 0x7FFFFFFF : needed));
    return kRefused;
  }
  // The request and its list must fit the frame.
  if (request_bytes < 4 || request_bytes + MPI_SGE_BYTES > x->frame_size) return invalid_input();
  u8* f = t->frame;
  // This wipes the SMID that tracker_of read from the frame. Clearing all of it also leaves no
  // remains of an earlier message behind the request.
  vmk_Memset(f, 0, x->frame_size);
  if (!b.read(h + kMpiHeader, f, request_bytes)) return invalid_input();
  // The function is taken from the copy in the frame, the same bytes the IOC will get, and not
  // read again from the host's buffer.
  const u8 function = f[MPI_MSG_FUNCTION];
  bool allowed = function == MPI_FUNCTION_IOC_FACTS || function == MPI_FUNCTION_CONFIG ||
                 function == MPI_FUNCTION_FW_DOWNLOAD || function == MPI_FUNCTION_FW_UPLOAD;
  if ((flags & (kFlagSense | kFlagBidirectional)) || !allowed) {
    UART_Print("PAL Shim: SendAdapRequest bad DIR bits or MPI Function\n");
    return kRefused;
  }
  u32 smid = t->smid;
  if (!data_bytes) {
    // A request without data still ends in an element; this one has length 0, and the frame itself
    // serves as a valid address.
    put_sge(f + request_bytes, MPI_SGE_SINGLE_ELEMENT, 0, PAL_API_VirtToPhys(f + request_bytes));
  } else if (!BuildIoctlScatterGather(x, b, f, request_bytes, smid, data_at, data_bytes, out)) {
    return invalid_input();
  }
  // The tracker is changed only once nothing can refuse the request any more, and before posting,
  // because the reply handler relies on the owner being there.
  t->owner = p;
  t->pass_kind = kKindMpi;
  t->flags |= LSI_TRACKER_PASSTHRU_COPY;
  PostRequestDescriptor(x, smid << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Diagnostic buffers

bool diag_supported(const LsiAdapterExtension* x, u32 type) {
  // The three buffer types are enabled separately on the adapter; an unknown type counts as
  // unsupported.
  switch (type) {
    case 0: return x->diag_trace;
    case 1: return x->diag_snapshot;
    case 2: return x->diag_extended;
    default: return false;
  }
}

// An id of 0 marks an unregistered slot, so it is turned away first; otherwise it would match the
// first free one.
LsiFwDiagBuffer* GetFwDiagBufferNumber(LsiAdapterExtension* x, u32 unique_id) {
  if (!unique_id) return nullptr;
  for (LsiFwDiagBuffer& d : x->diag)
    if (d.unique_id == unique_id) return &d;
  return nullptr;
}

// Several results share a code: a bad field and an id conflict both become 22, for example.
u32 translate(u32 result) {
  switch (result) {
    case kDiagSuccess: return 0;
    case kDiagPostFailed: case kDiagNotEnabled: return 14;
    case kDiagNotSupported: return 12;
    case kDiagReleased: return 1;
    default: return 22;
  }
}

// The operation's result, where the host reads it: the prefix's status
// field, or (translated) over the operation code.
void write_result(LsiAdapterExtension* x, physical_request* r, u32 result) {
  RequestBuffer b = request_buffer(r);
  const u64 h = header_offset(r);
  u8 prefix[8] = {};
  // The test h >= 28 keeps h - 8 and h - 28 from wrapping. With a matching signature the raw
  // result goes to the prefix and the operation code stays in place; otherwise the translated
  // result replaces it.
  if (x->host_kind == 2 && h >= kPrefixBytes && b.read(h - 8, prefix, 8) &&
      vmk_Memcmp(prefix, kPrefixSignature, 8) == 0)
    b.put32(h - kPrefixBytes, result);
  else
    b.put32(h, translate(result));
}

// Finishes a diagnostic operation without the IOC.
void finish(LsiAdapterExtension* x, PALPhyReq_t* p, LsiRequestTracker* t, u32 result) {
  physical_request* r = p->UserCmdPtr;
  write_result(x, r, result);
  // The request itself counts as carried out even when the operation failed; the failure is told
  // only by the result in the buffer.
  r->driver_status = 0;
  r->iop_error = 0;
  // The owner is dropped before the SMID goes back, so its next user does not inherit this
  // request. The lock covers just the return and is released before PAL_HISR runs.
  t->owner = nullptr;
  {
    LsiLock lock;
    ReturnSmid(x, t);
  }
  PAL_HISR(x->root, p);
}

void post_frame(LsiAdapterExtension* x, LsiRequestTracker* t) {
  PostRequestDescriptor(x, static_cast<u32>(t->smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
}

// Hands the buffer to the IOC. `posted` is not set here but in HandleFwDiagReply, once the IOC has
// accepted it.
void PostFwDiagBuffer(LsiAdapterExtension* x, LsiFwDiagBuffer* d, LsiRequestTracker* t) {
  u8* f = t->frame;
  vmk_Memset(f, 0, MPI_DIAG_POST_BYTES);
  f[MPI_DIAG_EXTENDED_TYPE] = d->extended_type;
  f[MPI_DIAG_BUFFER_TYPE] = d->type;
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_DIAG_BUFFER_POST;
  put_le64(f + MPI_DIAG_BUFFER_ADDRESS, PAL_API_VirtToPhys(reinterpret_cast<void*>(d->address)));
  put_le32(f + MPI_DIAG_BUFFER_LENGTH, d->size);
  vmk_Memcpy(f + MPI_DIAG_PRODUCT_SPECIFIC, x->diag_product_specific, LSI_DIAG_PRODUCT_SPECIFIC);
  d->released_by_reset = 0;
  post_frame(x, t);
}

// Used for release and unregister alike; the tracker's pass_kind tells HandleFwDiagReply which of
// the two it was.
void ReleaseFwDiagBuffer(LsiAdapterExtension* x, LsiFwDiagBuffer* d, LsiRequestTracker* t) {
  u8* f = t->frame;
  vmk_Memset(f, 0, MPI_DIAG_RELEASE_BYTES);
  f[MPI_DIAG_BUFFER_TYPE] = d->type;
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_DIAG_RELEASE;
  post_frame(x, t);
}

// Empties the slot but keeps its type, which is also its index in x->diag. Clearing unique_id
// makes the slot free for a new registration.
void free_buffer(LsiFwDiagBuffer* d, u32 type) {
  if (d->address) __mem_free(MEM_POOL_SHRAM, reinterpret_cast<void*>(d->address));
  vmk_Memset(d, 0, sizeof *d);
  d->type = static_cast<u8>(type);
}

// Returns kRefused, or 0 once the operation is finished or posted.
u32 PerformFwDiagOperation(LsiAdapterExtension* x, PALPhyReq_t* p, LsiRequestTracker* t) {
  physical_request* r = p->UserCmdPtr;
  RequestBuffer b = request_buffer(r);
  const u64 h = header_offset(r);
  if (!r->physical_transfer.sg_count || !b.size) {
    UART_Print("PAL Shim: SendAdapRequest NULL virtual request buffer\n");
    return kRefused;
  }
  // The operation code and the version string written behind it take 8 bytes.
  if (h + 8 > b.size) return invalid_input();
  const u64 room = b.size - h;
  const u32 op = b.get32(h);
  t->owner = p;
  // Kept for the reply, where kOpUnregister means that the memory is to be freed as well.
  t->pass_kind = static_cast<u8>(op);
  b.write(h + 4, "1.0", 4);
  // Returns 0 for failed operations too: the request has been completed with its result, and
  // kRefused would make the caller treat it as unhandled.
  auto done = [&](u32 result) {
    finish(x, p, t, result);
    return 0u;
  };
  switch (op) {
    case kOpRegister: {
      if (room < kRegisterBytes) {
        UART_Print("PAL Shim: FwDiag Register buffer too small\n");
        return done(kDiagBadField);
      }
      u8 rec[kRegisterBytes];
      // Used from this record: the extended type at 8, the type at 9, the product-specific bytes
      // at 16, the size at 108 and the unique id at 112.
      b.read(h, rec, sizeof rec);
      u32 type = rec[9];
      if (type >= LSI_DIAG_BUFFER_TYPES) {
        UART_Print("PAL Shim: FwDiag Register invalid buffer type\n");
        return done(kDiagBadField);
      }
      u32 id = get_le32(rec + 112);
      if (GetFwDiagBufferNumber(x, id)) {
        UART_Print("PAL Shim: FwDiag Register UniqueId already used\n");
        return done(kDiagIdentity);
      }
      LsiFwDiagBuffer* d = &x->diag[type];
      // Each type has one slot, so a second registration needs an unregister first. Id 0 is
      // refused because it stands for a free slot.
      if (d->unique_id || !id) {
        UART_Print("PAL Shim: FwDiag Register buffer already registered\n");
        return done(kDiagIdentity);
      }
      if (!diag_supported(x, type)) {
        UART_Print("PAL Shim: FwDiag Register buffer not supported\n");
        return done(kDiagNotSupported);
      }
      u32 size = get_le32(rec + 108);
      // The shared pool's allocator gives null when it has no such block
      // (the call-out would stop the firmware instead).
      void* memory = size ? __mem_alloc(MEM_POOL_SHRAM, 0, size) : nullptr;
      // A size of 0 ends here as well, since no allocation is tried for it.
      if (!memory) {
        UART_Print("PAL Shim: FwDiag Register buffer allocation failed\n");
        return done(kDiagNotSupported);
      }
      // Until the IOC writes to the buffer, a read operation returns zeros and not what the pool
      // held before.
      vmk_Memset(memory, 0, size);
      free_buffer(d, type);
      d->address = reinterpret_cast<u64>(memory);
      d->size = size;
      d->extended_type = rec[8];
      d->supported = 1;
      d->unique_id = id;
      // The adapter keeps one copy of these bytes, taken from type 0 registrations, and each post
      // of any type sends it.
      if (type == 0) vmk_Memcpy(x->diag_product_specific, rec + 16, LSI_DIAG_PRODUCT_SPECIFIC);
      PostFwDiagBuffer(x, d, t);
      return 0;
    }
    case kOpUnregister:
    case kOpRelease: {
      if (room < kIdBytes) {
        UART_Print(op == kOpRelease ? "PAL Shim: FwDiag Release buffer too small\n"
                                    : "PAL Shim: FwDiag Unregister buffer too small\n");
        return done(kDiagBadField);
      }
      LsiFwDiagBuffer* d = GetFwDiagBufferNumber(x, b.get32(h + 8));
      if (!d) {
        UART_Print("PAL Shim: FwDiag Unregister/Release UniqueId not found\n");
        return done(kDiagIdentity);
      }
      // The IOC does not have the buffer, so no message is needed: a release has nothing to do and
      // an unregister can free the memory at once.
      if (!d->posted) {
        if (op == kOpRelease) {
          UART_Print("PAL Shim: FwDiag Release buffer already released\n");
          return done(kDiagReleased);
        }
        free_buffer(d, d->type);
        return done(kDiagSuccess);
      }
      if (!diag_supported(x, d->type)) {
        UART_Print("PAL Shim: FwDiag Release buffer not enabled\n");
        return done(kDiagNotEnabled);
      }
      // The IOC may still be writing to the memory, so an unregister does not free it here; that
      // waits for the reply.
      ReleaseFwDiagBuffer(x, d, t);
      return 0;
    }
    case kOpQuery: {
      if (room < kQueryBytes) {
        UART_Print("PAL Shim: FwDiag Query buffer too small\n");
        return done(kDiagBadField);
      }
      u32 id = b.get32(h + 116);
      LsiFwDiagBuffer* d = nullptr;
      // A nonzero id selects the buffer; with id 0 the type byte does, which also lets the host
      // query a slot that has no registration.
      if (id) {
        d = GetFwDiagBufferNumber(x, id);
        if (!d) {
          UART_Print("PAL Shim: FwDiag Query UniqueId not found\n");
          return done(kDiagIdentity);
        }
      } else {
        u8 type = 0;
        b.read(h + 9, &type, 1);
        if (type >= LSI_DIAG_BUFFER_TYPES) {
          UART_Print("PAL Shim: FwDiag Query invalid buffer type\n");
          return done(kDiagBadField);
        }
        d = &x->diag[type];
        d->type = type;
      }
      u8 kinds[2] = {d->extended_type, d->type};
      b.write(h + 8, kinds, 2);
      // The bits add up: 1 for an idle slot, 3 when only ioc_holds is set and 7 when the buffer is
      // posted.
      u16 flags = kQueryAlways;
      if (d->ioc_holds || d->posted) flags |= kQueryHeldOrPosted;
      if (d->posted) flags |= kQueryPosted;
      b.put16(h + 10, flags);
      if (d->type == 0) b.write(h + 16, x->diag_product_specific, LSI_DIAG_PRODUCT_SPECIFIC);
      b.put32(h + 108, d->size);
      b.put32(h + 112, 0);
      b.put32(h + 116, d->unique_id);
      return done(kDiagSuccess);
    }
    case kOpRead: {
      if (room < kReadHeader) {
        UART_Print("PAL Shim: FwDiag Read buffer too small\n");
        return done(kDiagBadField);
      }
      LsiFwDiagBuffer* d = GetFwDiagBufferNumber(x, b.get32(h + 20));
      if (!d) {
        UART_Print("PAL Shim: FwDiag Read UniqueId not found\n");
        return done(kDiagIdentity);
      }
      const u64 from = b.get32(h + 12), count = b.get32(h + 16);
      // The range is checked in 64 bits, and the bytes must fit the payload.
      if (from + count > d->size || kReadHeader + count > room) {
        UART_Print("PAL Shim: FwDiag Read past end of buffer\n");
        return done(kDiagBadField);
      }
      b.write(h + kReadHeader, reinterpret_cast<const u8*>(d->address) + from, count);
      u16 in_flags = b.get16(h + 10);
      u16 out_flags = static_cast<u16>(in_flags & ~kReadReleasedByReset);
      // Reported before any repost below, because PostFwDiagBuffer clears released_by_reset.
      if (d->released_by_reset) out_flags |= kReadReleasedByReset;
      b.put16(h + 10, out_flags);
      // The data has already been copied to the host, so the IOC may have the buffer again. A
      // buffer that is still posted is not posted twice. After a post, the reply writes the
      // result.
      if (!d->posted && (in_flags & kReadReregister)) {
        if (!diag_supported(x, d->type)) {
          UART_Print("PAL Shim: FwDiag Reregister buffer post failed\n");
          return done(kDiagPostFailed);
        }
        PostFwDiagBuffer(x, d, t);
        return 0;
      }
      return done(kDiagSuccess);
    }
    default:
      UART_Print("PAL Shim: FwDiag %#x is an invalid MpiDiagType\n", op);
      return done(kDiagBadField);
  }
}

}  // namespace

// Sorts the request by cdb[12]. The length is tested before that byte is read, and a frame without
// a matching tracker is refused before either path touches it.
u32 SendAdapRequest(LsiAdapterExtension* x, PALPhyReq_t* p, u32) {
  physical_request* r = p->UserCmdPtr;
  if (!r || r->cdb_length < kMinCdb || r->cdb[6] != kAdapterRequestMark ||
      (r->cdb[12] != kKindMpi && r->cdb[12] != kKindDiag))
    return invalid_input();
  LsiRequestTracker* t = tracker_of(x, r);
  if (!t) return invalid_input();
  return r->cdb[12] == kKindMpi ? SendMpiRequest(x, p, t) : PerformFwDiagOperation(x, p, t);
}

// Finishes what SendMpiRequest posted. `smid` indexes the trackers directly, so it must be a valid
// one; `reply` may be null when the IOC sent no reply frame.
void CheckMpiIoctlReply(LsiAdapterExtension* x, u16 smid, const u8* reply) {
  LsiRequestTracker* t = &x->trackers[smid];
  t->flags &= static_cast<u8>(~LSI_TRACKER_PASSTHRU_COPY);
  PALPhyReq_t* owner = t->owner;
  // The owner is taken out before anything else is decided, so a second reply for this SMID finds
  // none and returns without completing the request again.
  t->owner = nullptr;
  physical_request* r = owner ? owner->UserCmdPtr : nullptr;
  if (!r || adapter_frame_stale(r, t->frame)) return;
  RequestBuffer b = request_buffer(r);
  const u64 h = header_offset(r);
  if (reply) {
    // The reply's own length, bounded by the reply frame and the buffer.
    u64 n = static_cast<u64>(reply[MPI_MSG_LENGTH]) * 4;
    if (n > x->reply_size) n = x->reply_size;
    if (h + n > b.size) n = b.size > h ? b.size - h : 0;
    b.write(h, reply, n);
  } else if (h + 4 <= b.size) {
    b.put32(h, 0);
  }
  r->driver_status = 0;
  r->iop_error = 0;
  PAL_HISR(x->root, owner);
}

// Updates the buffer's state from the reply first and then ends the request, if one is still
// waiting. The state must follow the IOC even when the SMID is out of range or the request has
// gone stale.
void HandleFwDiagReply(LsiAdapterExtension* x, const u8* reply, u16 smid) {
  LsiRequestTracker* t = smid >= 1 && smid <= x->credit ? &x->trackers[smid] : nullptr;
  PALPhyReq_t* owner = t ? t->owner : nullptr;
  u8 op = t ? t->pass_kind : 0;
  if (t) t->owner = nullptr;
  physical_request* r = owner ? owner->UserCmdPtr : nullptr;
  if (r && adapter_frame_stale(r, t->frame)) r = nullptr;
  u16 status = static_cast<u16>(get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK);
  u32 type = reply[MPI_DIAG_BUFFER_TYPE];
  LsiFwDiagBuffer* d = type < LSI_DIAG_BUFFER_TYPES ? &x->diag[type] : nullptr;
  bool ok = status == MPI_IOCSTATUS_SUCCESS;
  if (reply[MPI_MSG_FUNCTION] == MPI_FUNCTION_DIAG_BUFFER_POST) {
    if (d) {
      if (status == MPI_IOCSTATUS_DIAGNOSTIC_RELEASED) {
        // The post was answered with the buffer already released: it is no longer posted, but
        // ioc_holds keeps it marked, which a query shows as 3.
        d->ioc_holds = 1;
        d->posted = 0;
      } else if (ok) {
        d->posted = 1;
      } else {
        UART_Print("PAL Shim: FW Diag Buffer Post error = %x\n", status);
        d->posted = 0;
        d->ioc_holds = 0;
      }
    }
  } else {
    if (d && ok) {
      // After a successful release both marks go, so the buffer can be posted again or freed
      // without a message.
      d->posted = 0;
      d->ioc_holds = 0;
    }
    if (d && d->posted) ok = false;
    // Only now has the IOC answered, so the memory of an unregister can go back to the pool; a
    // plain release keeps memory and id for later reads.
    if (d && op == kOpUnregister) free_buffer(d, type);
  }
  if (!r) return;
  // A waiting request always ends: one the IOC answered with its buffer
  // released fails like any other refused post. Its result is written as
  // for an operation finished without the IOC, so the host never reads
  // its own operation code back as the result.
  write_result(x, r, ok ? kDiagSuccess : kDiagPostFailed);
  // Unlike `finish`, a failure here also shows in the request's own status, not just in the
  // buffer.
  r->driver_status = ok ? 0 : 4;
  r->iop_error = ok ? 0 : 49;
  PAL_HISR(x->root, owner);
}

// Changes the records only and sends nothing to the IOC. Memory and unique id stay, so the host
// can still read the contents, is told of the reset by the read's flag and can have the buffer
// posted again.
void FwDiagForceReleaseBuffers(LsiAdapterExtension* x) {
  for (u32 i = 0; i < LSI_DIAG_BUFFER_TYPES; ++i) {
    LsiFwDiagBuffer& d = x->diag[i];
    if (!diag_supported(x, i) || !(d.ioc_holds || d.posted)) continue;
    d.posted = 0;
    d.ioc_holds = 0;
    d.released_by_reset = 1;
  }
}

// Frees every slot without asking the IOC for a release, so it must run only when the IOC no
// longer writes to these buffers.
void FwDiagFreeBuffers(LsiAdapterExtension* x) {
  for (u32 i = 0; i < LSI_DIAG_BUFFER_TYPES; ++i) free_buffer(&x->diag[i], i);
}
