// The split of a logical range over a striped unit's data drives, and the
// building of physical requests from its pieces.
#include "core/wire.h"
#include "raid/mapped_request.h"

#include "bkgnd/bkgnd.h"
#include "bkgnd/expand_services.h"
#include "cli/uart.h"
#include "core/sg.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "raid/layout.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/ris.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"

namespace {


// The high half is widened before the shift; as a 32-bit value it would lose its bits.
u64 descriptor_address(const sg_descriptor& d) { return static_cast<u64>(d.address_high) << 32 | d.address_low; }

// Appends without a bound check, so the caller must keep the number of entries within
// MAPPED_DRIVES. The split adds at most one entry for each data drive.
void add_entry(mapped_request* m, u32 position, u64 block, u32 count, u32 sg_offset, u32 initial) {
  mapped_drive& e = m->drive_data[m->drive_count++];
  e.drive = position;
  e.block_address = block;
  e.block_count = count;
  e.sg_offset = sg_offset;
  e.initial_strip_offset = initial;
}

}  // namespace

// Finds the row, the data position and the offset in the strip, then walks strip by strip. With
// strips of 128, 4 data drives, block 1000 and count 300: row 1, position 3, 104 blocks into the
// strip. Position 3 gets 24 blocks at drive block 232; positions 0, 1 and 2 get 128, 128 and 20
// blocks at 256. The strip must be a non-zero power of two, because positions come from shifts.
void map_logical_request(mapped_request* mapped, u64 block, u32 count, u32 sg_offset, const logical_data* unit) {
  u32 df = unit->distribution_factor;
  u32 shift = layout_log2(df);
  u32 d = unit->primary_drive_count;
  u64 bpr = static_cast<u64>(df) * d;
  u64 row = block / bpr;
  u32 in_row = static_cast<u32>(block - row * bpr);
  u32 position = in_row >> shift;
  u64 base = row * df;
  u32 in_strip = in_row - (position << shift);

  mapped->drive_count = 0;
  mapped->one_stripe = 1;
  // With one data drive, consecutive strips are adjacent on the drive and in the host data, so a
  // range of any length is one contiguous entry.
  if (d == 1 || in_strip + count <= df) {
    add_entry(mapped, position, base + in_strip, count, sg_offset, count);
    return;
  }
  u32 first = df - in_strip;
  add_entry(mapped, position, base + in_strip, first, sg_offset, first);
  u32 left = count - first;
  u32 at = sg_offset + first;
  // Ends when the range is used up or each data drive has its entry; in the second case what is
  // left only lengthens existing entries.
  while (left && mapped->drive_count < d) {
    // Passing the last position moves on to the next row, one strip further on the drives. The
    // range then no longer lies in one stripe.
    if (++position == d) {
      position = 0;
      mapped->one_stripe = 0;
      base += df;
    }
    u32 piece = left < df ? left : df;
    add_entry(mapped, position, base, piece, at, df);
    at += piece;
    left -= piece;
  }
  // A drive's strips of consecutive rows lie next to each other on the
  // drive: the rest is dealt out a strip at a time onto the entries.
  if (left) mapped->one_stripe = 0;
  // Starts at entry 0 because its drive holds the strip that follows the last one mapped. With
  // strips of 128, 4 data drives, block 0 and count 600, each entry first gets 128 blocks, and the
  // remaining 88 bring entry 0 to 216.
  for (u32 e = 0; left; e = e + 1 == mapped->drive_count ? 0 : e + 1) {
    u32 piece = left < df ? left : df;
    mapped->drive_data[e].block_count += piece;
    left -= piece;
  }
}

void print_mapped_request(const mapped_request* m) {
  UART_Print("Mapped Request (%p)\n", static_cast<const void*>(m));
  UART_Print("  Drive count = %u\n", m->drive_count);
  UART_Print("  One Stripe  = %u\n", m->one_stripe);
  // The second bound keeps a bad count from reading past the array.
  for (u32 i = 0; i < m->drive_count && i < MAPPED_DRIVES; ++i) {
    const mapped_drive& e = m->drive_data[i];
    UART_Print("  Drive Data %u\n", i);
    UART_Print("    Drive                = D%03u\n", e.drive);
    UART_Print("    Block Address        = 0x%llx\n", static_cast<unsigned long long>(e.block_address));
    UART_Print("    Block Count          = %u\n", e.block_count);
    UART_Print("    SG Offset            = %u\n", e.sg_offset);
    UART_Print("    Initial strip offset = %u\n", e.initial_strip_offset);
  }
}

physical_request* build_physical_request(const mapped_drive* entry, u64 block, const logical_data* unit,
                                         logical_request* request, u8 expand) {
  physical_request* p = alloc_clean_physical_request();
  p->originator_code = ORIG_HOST_IO;
  p->operation_type = DISK_OPERATION;
  p->drive = unit->drive_list[entry->drive];
  p->actual_drive = p->drive;
  p->stripe = block;
  // The split works relative to the start of the unit's area, so the offset is added here and must
  // not be added by the split as well.
  p->block = entry->block_address + unit->drive_offset;
  p->stripe_length = entry->block_count;
  p->sequence = expand ? p : nullptr;
  p->logical = request;
  return p;
}

void build_physical_sgl(physical_request* preq, const mapped_drive* entry, const logical_data* unit,
                        logical_request* request, u32 one_stripe) {
  physical_transfer_block& t = preq->physical_transfer;
  t.bytes_to_transfer = entry->block_count * BLOCK_BYTES;
  t.host_sg_flags = (request->request_type & RT_MAP_HOST_PHYSICAL) ? ~0ull : 0;
  // A single descriptor can simply be advanced by the entry's offset. The bit bucket is excluded
  // because its all-over marker is no real address, and adding an offset would turn it into
  // something else.
  if (one_stripe && request->sg_count == 1 && request->sg &&
      !(request->sg[0].address_low == SG_BIT_BUCKET_WORD && request->sg[0].address_high == SG_BIT_BUCKET_WORD)) {
    u64 address = descriptor_address(request->sg[0]) + static_cast<u64>(entry->sg_offset) * BLOCK_BYTES;
    t.sg[0] = sg_descriptor{static_cast<u32>(address), static_cast<u32>(address >> 32), t.bytes_to_transfer, 0};
    t.sg_count = 1;
    t.sg_ptr = t.sg;
    return;
  }
  t.sg_offset = entry->sg_offset * BLOCK_BYTES;
  // A unit without a strip size gets 1, so the strip passed on is never zero.
  u32 df = unit->distribution_factor ? unit->distribution_factor : 1u;
  // Inside one stripe the entry's data is contiguous and needs no gap. Otherwise the other drives'
  // strips lie between its pieces and have to be stepped over.
  build_sg(preq, entry->initial_strip_offset, df, one_stripe ? 0 : unit->strip_gap);
}

// Note the units: bytes_to_transfer is in bytes, buffer_size in blocks. The host flags are cleared
// because the address is a local pointer, not one supplied by the host.
void set_transfer_buffer(physical_request* preq, void* buffer, u32 blocks, xrram_descriptor* descriptor) {
  physical_transfer_block& t = preq->physical_transfer;
  u64 address = reinterpret_cast<u64>(buffer);
  t.bytes_to_transfer = blocks * BLOCK_BYTES;
  t.buffer_size = blocks;
  t.buffer_index = descriptor;
  t.host_sg_flags = 0;
  t.sg[0] = sg_descriptor{static_cast<u32>(address), static_cast<u32>(address >> 32), blocks * BLOCK_BYTES, 0};
  t.sg_count = 1;
  t.sg_ptr = t.sg;
}

void share_transfer_buffer(xrram_descriptor* descriptor) {
  if (!descriptor) return;
  // The count is changed under the lock so that simultaneous changes by other holders of the lock
  // are not lost.
  OS_AcquireSpinLock(&XRRAM_Lock);
  ++descriptor->free_count;
  OS_ReleaseSpinLock(&XRRAM_Lock);
}

void copy_request_for_drive(physical_request* c, const physical_request* source, u8 drive) {
  // The whole record is copied first and the fields below are reset afterwards. If the source uses
  // its inline descriptors, the copied sg_ptr still points into the source, so the caller must set
  // it anew, as clone_physical_request does.
  vmk_Memcpy(c, source, sizeof *c);
  c->drive = drive;
  c->actual_drive = drive;
  c->next_request = nullptr;
  c->sequence = nullptr;
  c->sequence_count = 0;
  c->wcxc_transfer_status = hal_status_record{};
  vmk_Memset(&c->PALPhyReq, 0, sizeof c->PALPhyReq);
  c->iop = nullptr;
  c->outstanding = 0;
  c->queue_flags = 0;
  c->elevator_down = c->next_stripe = c->next_free = nullptr;
  c->prev_outst = c->next_outst = c->next_complete = c->next_recover = nullptr;
  c->dma_outstanding = 0;
  c->related = c->dma_next = c->dma_prev = nullptr;
}

physical_request* clone_physical_request(const physical_request* source, u8 drive) {
  physical_request* c = alloc_physical_request();
  copy_request_for_drive(c, source, drive);
  physical_transfer_block& t = c->physical_transfer;
  share_transfer_buffer(t.buffer_index);
  // An inline list was copied with the record, so the clone points at its own array and does not
  // depend on the source's lifetime.
  if (source->physical_transfer.sg_ptr == source->physical_transfer.sg || !source->physical_transfer.sg_ptr) {
    t.sg_ptr = t.sg;
  } else {
    // The list beyond the inline descriptors is shared (its first word
    // counts the other users); the adapter's copy of it is the clone's own.
    __atomic_add_fetch(reinterpret_cast<u32*>(t.sg_ptr), 1u, __ATOMIC_ACQ_REL);
    // One inline slot is left out of the reckoning: a count of SG_INLINE_COUNT + 4 gives 5 extra
    // descriptors. The test before the subtraction prevents unsigned wrap, and at least one is
    // allocated.
    u32 extra = t.sg_count > SG_INLINE_COUNT - 1 ? t.sg_count - (SG_INLINE_COUNT - 1) : 1u;
    t.PAL_sg_ptr = __mem_alloc(MEM_POOL_SHRAM, 1, extra * static_cast<u32>(sizeof(sg_descriptor)) + 16);
  }
  return c;
}

bool striped_layout_usable(const logical_data* unit) {
  u32 d = unit->primary_drive_count;
  u32 df = unit->distribution_factor;
  // Zero is rejected separately because it would pass the power-of-two test. A strip of 128 passes
  // (128 & 127 is 0), one of 96 fails (96 & 95 is 64). The limit on d protects both the entry
  // array and the indexing of drive_list.
  return d && d <= MAPPED_DRIVES && d <= unit->drive_count && df && (df & (df - 1)) == 0 &&
         unit->blocks_per_row == df * d;
}

bool request_takes_no_lock(const logical_request* request) {
  return (request->request_type & RT_MAP_NO_STRIPE_LOCK) != 0;
}

u8 striped_lock_flag(const logical_request* request) {
  return !request_takes_no_lock(request) && request->unit == background_stripe_lock_unit ? 1 : 0;
}

// Depends on the lock flag: a request that goes without it never gets the expand flag, even while
// its own unit is being expanded.
u8 expand_flag_for(const logical_request* request, u8 lock) {
  return lock && IoPathVars.expand_running && xp.unit == request->unit ? 1 : 0;
}

void begin_piecewise_count(logical_request* request) { request->physical_count = ~0u; }

// With 3 requests of which 2 have completed, the count stands at 0xFFFFFFFD and adding 4 leaves 1.
// If all 3 are done, the sum wraps to 0 and the logical request is completed here, since no later
// completion will do it.
void end_piecewise_count(logical_request* request, u32 requests) {
  // Completions may already have counted some requests off the all-ones
  // start; adding the total and the one leaves what is still outstanding.
  if (__atomic_add_fetch(&request->physical_count, requests + 1, __ATOMIC_ACQ_REL) == 0) logical_request_complete(request);
}

u32 complete_unmapped(logical_request* request, u8 status) {
  request->physical_count = 0;
  // The status is OR-ed in, so bits set earlier survive.
  request->Status = static_cast<u8>(request->Status | status);
  logical_request_complete(request);
  return 0;
}

// With a chunk of 1024 and a tail of 16, 1040 remaining blocks go out whole, while 1041 are cut to
// 1024 and leave 17.
u32 next_chunk(u32 remaining, u32 chunk, u32 tail) { return remaining > chunk + tail ? chunk : remaining; }

namespace {

// The most descriptors any drive request of the mapped chunk needs, as
// build_physical_sgl will build them.
u32 chunk_descriptors(const mapped_request* m, const logical_data* unit, const logical_request* request) {
  u32 df = unit->distribution_factor ? unit->distribution_factor : 1u;
  u32 most = 0;
  for (u32 i = 0; i < m->drive_count; ++i) {
    const mapped_drive& e = m->drive_data[i];
    // These arguments must match what build_physical_sgl passes to build_sg, or the count will not
    // fit the list that is built.
    u32 n = count_sg_descriptors(request, e.sg_offset * BLOCK_BYTES, e.block_count * BLOCK_BYTES, e.initial_strip_offset, df,
                                 m->one_stripe ? 0 : unit->strip_gap);
    if (n > most) most = n;
  }
  return most;
}

// Maps the chunk, cut short where one of its drive requests would need more
// descriptors than the drive adapter takes: every strip of a drive (and
// every piece of a gathered list) is a descriptor of its own, and a
// request the adapter cannot take would fail the drive it was sent to.
void map_chunk_within_adapter(map_chunk* c, logical_data* unit, const logical_request* request) {
  map_logical_request(&c->mapped, c->block, c->count, c->sg_offset, unit);
  u32 limit = PAL_API_MaxSgEntries();
  // A limit of zero, or a request without a host list, means nothing to cut.
  if (!limit || !request->sg || !request->sg_count) return;
  for (;;) {
    u32 need = chunk_descriptors(&c->mapped, unit, request);
    if (need <= limit || c->count <= 1) return;
    // Scales the chunk by the excess: 1000 blocks needing 250 descriptors against a limit of 100
    // become 400. Each round removes at least one block and stops at one, so the loop ends. The
    // product is taken in 64 bits to avoid overflow.
    u32 fewer = static_cast<u32>(static_cast<u64>(c->count) * limit / need);
    if (fewer >= c->count) fewer = c->count - 1;
    c->count = fewer ? fewer : 1;
    map_logical_request(&c->mapped, c->block, c->count, c->sg_offset, unit);
  }
}

}  // namespace

u32 blocks_within_adapter(const logical_request* request, u32 sg_offset, u32 blocks) {
  u32 limit = PAL_API_MaxSgEntries();
  if (!limit || !request->sg || !request->sg_count) return blocks;
  while (blocks > 1) {
    // The whole range is passed as the first strip with no gap, so it is counted as one contiguous
    // piece of host data.
    u32 need = count_sg_descriptors(request, sg_offset * BLOCK_BYTES, blocks * BLOCK_BYTES, blocks, 1, 0);
    if (need <= limit) break;
    u32 fewer = static_cast<u32>(static_cast<u64>(blocks) * limit / need);
    // Always shrinks, but never below one block: 64 blocks needing 65 descriptors against a limit
    // of 32 become 31.
    blocks = fewer >= blocks ? blocks - 1 : fewer ? fewer : 1;
  }
  return blocks;
}

// `first` must be between 1 and the request's count. A request without blocks never enters the
// loop and would keep its all-ones count, so it has to be completed by the caller instead.
void map_chunks(logical_request* request, logical_data* unit, u32 first, chunk_scheduler schedule, const void* how) {
  begin_piecewise_count(request);
  u32 tail = unit->primary_drive_count * CHUNK_TAIL_PER_DRIVE;
  map_chunk c;
  c.block = request->block;
  c.count = first;
  c.sg_offset = 0;
  c.counted = 0;
  while (c.sg_offset < request->count) {
    map_chunk_within_adapter(&c, unit, request);
    // Set after the mapping, which may have shortened the chunk, and before the scheduler, which
    // relies on it to close the count.
    c.last = c.sg_offset + c.count == request->count;
    c.counted += schedule(&c, request, unit, how);
    c.block += c.count;
    c.sg_offset += c.count;
    // Computed from the original size, so one shortened chunk does not shrink those after it. With
    // 4 data drives, a first chunk of 4096 and 8250 blocks, the second chunk takes all 4154 left,
    // as that is within 4096 + 64.
    c.count = next_chunk(request->count - c.sg_offset, first, tail);
  }
}

raid_drive_map* new_drive_map(void) {
  auto* map = static_cast<raid_drive_map*>(__mem_alloc(MEM_POOL_LPRAM, 1, RAID_MAP_BYTES));
  // Drives that a mapper leaves untouched then read as having no blocks.
  if (map) vmk_Memset(map, 0, RAID_MAP_BYTES);
  return map;
}
