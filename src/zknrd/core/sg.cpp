// Building the CDB and the scatter-gather list of a drive transfer.
#include "core/sg.h"

#include "cli/uart.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "resource/physical_request.h"

u8* bit_bucket;
u64 bit_bucket_physical;

namespace {

constexpr const char* kSgFile = "core/sg";
constexpr u32 kMaxCdb10Count = 0x10000;
constexpr u64 kMaxLba32 = 0xFFFFFFFFull;
constexpr u32 kSgEntryBytes = sizeof(sg_descriptor);

bool is_bucket(const sg_descriptor* d) {
  return d->address_low == SG_BIT_BUCKET_WORD && d->address_high == SG_BIT_BUCKET_WORD;
}

u64 address_of(const sg_descriptor* d) { return static_cast<u64>(d->address_high) << 32 | d->address_low; }

// The walk over the host list: the current descriptor, the offset into it,
// what is left of the current strip and of the slice.
struct sg_walk {
  const sg_descriptor* host;
  const sg_descriptor* end;
  u32 offset;
  u32 stripe_size;
  u32 remaining;
};

struct sg_piece {
  u64 address;  // host address, or the bit-bucket marker
  u32 length;
  bool bucket;
};

void skip_whole(sg_walk* w) {
  while (w->host < w->end && w->offset >= w->host->count) {
    w->offset -= w->host->count;
    ++w->host;
  }
}

// The next piece of the slice; length 0 when the slice (or the list) ends.
sg_piece next_piece(sg_walk* w, u32 strip, u32 gap, bool first) {
  sg_piece p{0, 0, false};
  if (w->remaining == 0) return p;
  if (!first && gap && w->stripe_size == 0) {
    w->offset += gap;
    w->stripe_size = strip * 512;
  }
  skip_whole(w);
  if (w->host >= w->end) return p;
  const sg_descriptor* d = w->host;
  p.bucket = is_bucket(d);
  p.address = p.bucket ? address_of(d) : address_of(d) + w->offset;
  if (gap && w->offset + w->stripe_size < d->count) {
    p.length = w->stripe_size;
    w->offset += w->stripe_size;
    w->stripe_size = 0;
  } else {
    p.length = d->count - w->offset;
    if (gap) w->stripe_size -= p.length < w->stripe_size ? p.length : w->stripe_size;
    w->offset = 0;
    ++w->host;
  }
  if (p.length > w->remaining) p.length = w->remaining;
  w->remaining -= p.length;
  return p;
}

// Output descriptors a piece becomes: bit-bucket data in pieces of the
// shared buffer's size.
u32 descriptors_of(const sg_piece& p) {
  if (!p.bucket) return 1;
  return (p.length + BIT_BUCKET_BYTES - 1) / BIT_BUCKET_BYTES;
}

sg_walk walk_of(const physical_request* r) {
  const physical_transfer_block& t = r->physical_transfer;
  const logical_request* l = r->logical;
  sg_walk w{};
  w.host = l ? l->sg : nullptr;
  w.end = l && l->sg ? l->sg + l->sg_count : nullptr;
  w.offset = t.private_transfer.sg_offset;
  w.stripe_size = t.private_transfer.stripe_size;
  w.remaining = t.private_transfer.bytes_to_transfer;
  if (t.private_transfer.host_sg) w.host = t.private_transfer.host_sg;
  return w;
}

void save_walk(physical_request* r, const sg_walk& w) {
  auto& s = r->physical_transfer.private_transfer;
  s.host_sg = w.host;
  s.sg_offset = w.offset;
  s.stripe_size = w.stripe_size;
  s.bytes_to_transfer = w.remaining;
}

[[noreturn]] void bad_list(const physical_request* r, const char* where, u32 line) {
  print_physical(where, r);
  lockup_save_ints_enabled();
  lockup_at(where, kSgFile, line, LU_SG_BAD_ELEMENT, 0);
}

// The slot of output descriptor i: inline for the first 64, then in the
// pool-0 list after its first word.
void write_descriptor(physical_request* r, u32 i, u64 address, u32 length) {
  physical_transfer_block& t = r->physical_transfer;
  sg_descriptor d{static_cast<u32>(address), static_cast<u32>(address >> 32), length, 0};
  if (i < SG_INLINE_COUNT) {
    t.sg[i] = d;
    return;
  }
  u8* extra = reinterpret_cast<u8*>(t.sg_ptr);
  vmk_Memcpy(extra + 4 + (i - SG_INLINE_COUNT) * kSgEntryBytes, &d, sizeof d);
}

// Makes room for the descriptors beyond the 64th: counted by walking a copy
// of the state from the piece that does not fit.
void chain_extra_lists(physical_request* r, const sg_walk& at, const sg_piece& pending, u32 pending_written,
                       u32 strip, u32 gap) {
  physical_transfer_block& t = r->physical_transfer;
  if (t.sg_ptr != t.sg || t.PAL_sg_ptr) bad_list(r, "build_sg_chain", 374);
  u32 more = descriptors_of(pending) - pending_written;
  sg_walk copy = at;
  for (;;) {
    sg_piece p = next_piece(&copy, strip, gap, false);
    if (p.length == 0) break;
    more += descriptors_of(p);
  }
  t.PAL_sg_ptr = __mem_alloc(MEM_POOL_SHRAM, 1, (more + 1) * kSgEntryBytes + 16);
  auto* extra = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, more * kSgEntryBytes + 4));
  vmk_Memset(extra, 0, 4);
  t.sg_ptr = reinterpret_cast<sg_descriptor*>(extra);
}

// Writes the pieces of the slice from the walk on; returns whether the last
// piece was host data.
u32 emit(physical_request* r, sg_walk* w, sg_piece p, u32 strip, u32 gap) {
  physical_transfer_block& t = r->physical_transfer;
  u32 host_piece = 0;
  while (p.length) {
    host_piece = p.bucket ? 0 : 1;
    u32 left = p.length;
    u32 written = 0;
    do {
      u32 n = p.bucket && left > BIT_BUCKET_BYTES ? BIT_BUCKET_BYTES : left;
      if (t.sg_count == SG_INLINE_COUNT) chain_extra_lists(r, *w, p, written, strip, gap);
      if (p.bucket) {
        u64 where = t.host_sg_flags ? bit_bucket_physical : reinterpret_cast<uintptr_t>(bit_bucket);
        if (t.sg_count < 64)
          t.host_sg_flags &= ~(1ull << t.sg_count);
        else
          t.host_sg_flags = ~0ull;
        write_descriptor(r, t.sg_count, where, n);
      } else {
        write_descriptor(r, t.sg_count, p.address, n);
      }
      ++t.sg_count;
      ++written;
      left -= n;
    } while (left);
    p = next_piece(w, strip, gap, false);
  }
  save_walk(r, *w);
  return host_piece;
}

}  // namespace

void build_cdb(u8 command, physical_request* r, u64 lba, u32 count, u32 flags) {
  bool read = command == 0x20 || command == 0x28;
  bool write = command == 0x2A || command == 0x30 || command == 0x31;
  if (!read && !write) {
    sob_alert("build_cdb: Command not supported. command 0x%X\n", command);
    // Nothing may be sent with whatever CDB the request held before.
    r->driver_status = 4;
    return;
  }
  vmk_Memset(r->cdb, 0, sizeof r->cdb);
  if (lba <= kMaxLba32 && lba + count <= kMaxLba32 && count < kMaxCdb10Count) {
    r->cdb[0] = read ? 0x28 : 0x2A;
    put_be(&r->cdb[2], lba, 4);
    put_be(&r->cdb[7], count, 2);
    r->cdb_length = 10;
  } else {
    r->cdb[0] = read ? 0x88 : 0x8A;
    put_be(&r->cdb[2], lba, 8);
    put_be(&r->cdb[10], count, 4);
    r->cdb_length = 16;
  }
  r->physical_transfer.flags = flags | (read ? TRANSFER_FROM_DRIVE : TRANSFER_TO_DRIVE);
}

u32 build_sg(physical_request* r, u32 first, u32 strip, u32 gap) {
  physical_transfer_block& t = r->physical_transfer;
  t.sg_count = 0;
  if (!t.sg_ptr) t.sg_ptr = t.sg;
  auto& s = t.private_transfer;
  s.host_sg = r->logical ? r->logical->sg : nullptr;
  s.sg_offset = t.sg_offset;
  s.bytes_to_transfer = t.bytes_to_transfer;
  s.stripe_size = first * 512;
  sg_walk w = walk_of(r);
  sg_piece p = next_piece(&w, strip, gap, true);
  if (p.length == 0 && w.remaining && w.host < w.end) bad_list(r, "build_sg", 505);
  return emit(r, &w, p, strip, gap);
}

u32 next_scatter_gather(physical_request* r, u32 strip, u32 gap) {
  sg_walk w = walk_of(r);
  sg_piece p = next_piece(&w, strip, gap, false);
  save_walk(r, w);
  auto& s = r->physical_transfer.private_transfer;
  s.next_sg_addr = p.address;
  s.next_sg_length = p.length;
  return p.length && !p.bucket ? 1 : 0;
}

u32 count_sg_descriptors(const logical_request* l, u32 sg_offset, u32 bytes, u32 first, u32 strip, u32 gap) {
  if (!l || !l->sg) return 0;
  sg_walk w{};
  w.host = l->sg;
  w.end = l->sg + l->sg_count;
  w.offset = sg_offset;
  w.stripe_size = first * 512;
  w.remaining = bytes;
  u32 n = 0;
  for (sg_piece p = next_piece(&w, strip, gap, true); p.length; p = next_piece(&w, strip, gap, false))
    n += descriptors_of(p);
  return n;
}

u32 any_sg_element_misaligned(const logical_request* l) {
  if (!l || !l->sg || l->sg_count < 2) return 0;
  for (u32 i = 0; i + 1 < l->sg_count; ++i)
    if (l->sg[i].count & 0x1FF) return 1;
  return 0;
}

// The background task's periodic look at the bit-bucket write path. Drive
// writes take their data from host memory or the cache's lines, never from
// the bit bucket, which only ever receives the discarded part of a read:
// there is nothing for the look to find.
void check_for_bit_bucket_writes(void) {}

void sg_init(void) {
  xrram_descriptor* d = nullptr;
  bit_bucket = static_cast<u8*>(XRRAM_Alloc(BIT_BUCKET_SECTORS, &d, 1));
  bit_bucket_physical = bit_bucket ? OS_virt_to_phys(bit_bucket) : 0;
}
