// The parity mapper's walk and the requests and chains it builds for one
// stripe row.
#include "core/sg.h"
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "kernel/vmk.h"
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "raid/mapper.h"
#include "raid/parity_walk.h"
#include "raid/schedule.h"
#include "resource/physical_request.h"
#include "resource/xrram.h"
#include "ris/ris.h"

namespace {


}  // namespace

// Places the walk in its stripe row, builds the physical requests for pieces of that row, and
// links and schedules them. walk_locate must run again after each walk_advance, since the other
// helpers use the row, strip and parity it derives. The builders count their requests in the walk,
// and release reports that total once nothing is left to map. In a row, member reads go out first
// and point at a head request that waits for them.
void walk_locate(parity_walk* w) {
  w->global_row = w->block / w->bpr;
  // Rows are dealt to the parity groups in turn. With df 128, three data strips and two groups,
  // block 1000 lies in global row 2, which is group 0, row 1, base 128; in_row is 232, so strip 1
  // at offset 104.
  if (w->groups > 1) {
    w->group = static_cast<u32>(w->global_row % w->groups);
    w->row = w->global_row / w->groups;
  } else {
    w->group = 0;
    w->row = w->global_row;
  }
  w->base = w->row * w->df;
  w->row_start = w->global_row * w->bpr;
  w->in_row = static_cast<u32>(w->block - w->row_start);
  w->strip = w->in_row >> w->shift;
  w->in_strip = w->in_row & (w->df - 1);
  w->parity = get_parity_drive_index(w->unit, w->row);
}

// drive_list holds the groups one after another, n drives each.
u8 group_drive(const parity_walk* w, u32 position) { return w->unit->drive_list[w->group * w->n + position]; }
u8 data_drive(const parity_walk* w, u32 strip) { return group_drive(w, data_drive_index(w->unit, strip, w->parity)); }
u8 parity_drive(const parity_walk* w) { return group_drive(w, w->parity); }

u32 row_left(const parity_walk* w) { return static_cast<u32>(w->bpr) - w->in_row; }
u32 row_span(const parity_walk* w) {
  u32 r = row_left(w);
  return w->left < r ? w->left : r;
}

bool position_usable(const parity_walk* w, u32 position) { return member_usable(w->unit, group_drive(w, position)); }

physical_request* row_request(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u8 opcode,
                              u32 flags) {
  // `start` counts from the beginning of the strip, so the drive block is the row's base plus
  // start.
  mapped_drive entry{0, w->base + start, blocks, 0, blocks};
  physical_request* p = build_physical_request(&entry, w->row_start, w->unit, w->request, 0);
  p->drive = drive;
  p->actual_drive = drive;
  p->stripe_length = static_cast<u32>(w->bpr);
  p->parity_drive = parity_drive(w);
  p->parity_group_number = static_cast<u8>(w->group);
  p->unrotated_drive_index = static_cast<u8>(strip_index);
  build_cdb(opcode, p, p->block, blocks, flags);
  ++w->requests;
  return p;
}

physical_request* host_read(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u32 data_offset) {
  physical_request* p = row_request(w, drive, strip_index, start, blocks, DRIVE_READ, XFER_DATA_READ);
  // The request already names its drive blocks, so this entry describes just the host data: its
  // length and its offset in the request.
  mapped_drive entry{0, 0, blocks, data_offset, blocks};
  build_physical_sgl(p, &entry, w->unit, w->request, 1);
  return p;
}

physical_request* host_write(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u32 data_offset) {
  physical_request* p = row_request(w, drive, strip_index, start, blocks, DRIVE_WRITE, XFER_DATA_WRITE);
  mapped_drive entry{0, 0, blocks, data_offset, blocks};
  build_physical_sgl(p, &entry, w->unit, w->request, 1);
  return p;
}

physical_request* xor_read(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u8* target,
                           u32 target_start) {
  physical_request* p = row_request(w, drive, strip_index, start, blocks, DRIVE_READ, XFER_READ_TO_BUFFER);
  xrram_descriptor* d = nullptr;
  void* buffer = XRRAM_Alloc(blocks, &d, 1);
  set_transfer_buffer(p, buffer, blocks, d);
  p->xor_read = 1;
  // The target may begin partway into the strip: with target_start 32, a read from 40 lands 8
  // blocks into it. The subtraction is unsigned, so start must not be below target_start.
  p->parity_buffer_address = target + static_cast<u64>(start - target_start) * BLOCK_BYTES;
  return p;
}

physical_request* xor_write(parity_walk* w, u8 drive, u32 strip_index, u32 start, u32 blocks, u32 data_offset,
                            u8* target, u32 target_start) {
  physical_request* p = row_request(w, drive, strip_index, start, blocks, DRIVE_WRITE, XFER_DATA_WRITE);
  xrram_descriptor* d = nullptr;
  void* buffer = XRRAM_Alloc(blocks, &d, 1);
  set_transfer_buffer(p, buffer, blocks, d);
  // Set before sg_xor is given the request, so that the request already carries the position of
  // its data.
  p->physical_transfer.sg_offset = data_offset * BLOCK_BYTES;
  sg_xor(p, blocks, buffer, target + static_cast<u64>(start - target_start) * BLOCK_BYTES, 0, 0,
         &p->wcxc_transfer_status);
  return p;
}

// XOR into zeroes leaves exactly the XOR of the sources, so a target has to start out zeroed.
u8* zeroed_buffer(u32 blocks, xrram_descriptor** descriptor) {
  u8* buffer = static_cast<u8*>(XRRAM_Alloc(blocks, descriptor, 1));
  hal_status_record done{};
  done.sequence_count = 1;
  XOR_ZeroFill(reinterpret_cast<u64>(buffer), blocks * BLOCK_BYTES, as_dma_record(&done), 0);
  return buffer;
}

// The chain must start zeroed. The link is overwritten here, so a request can be in one chain at a
// time.
void chain_append(parity_chain* chain, physical_request* request) {
  request->next_request = nullptr;
  if (chain->last)
    chain->last->next_request = request;
  else
    chain->first = request;
  chain->last = request;
  ++chain->count;
}

// The three move together, which keeps data_offset plus left equal to the request's count.
// `blocks` must not exceed left, or left wraps and the mapping loop runs on.
void walk_advance(parity_walk* w, u32 blocks) {
  w->block += blocks;
  w->left -= blocks;
  w->data_offset += blocks;
}

namespace {

// Adds the RAID 5+1 copies, counts the row's requests, and closes the
// request's count before its last chain goes out.
void release(parity_walk* w, physical_request* batch, u8 check) {
  if (w->unit->fault_tolerance == FT_RAID51) w->requests += convert_requests_r5_to_r51(batch, w->unit, w->expand);
  // Reads left as it stands after walk_advance; a caller that schedules before advancing would
  // never close the count.
  if (w->left == 0) end_piecewise_count(w->request, w->requests);
  schedule_drive_request(batch, check);
}

}  // namespace

// Links the row so that the head counts its members down. With three reads, a head and two writes
// under a lock, the head gets sequence_count 3, each read points at the head, and the first read
// is what gets scheduled. Writes are reached through the head, so without a head they are not
// scheduled.
void schedule_row(parity_walk* w, parity_chain* members, physical_request* head, parity_chain* writes, u8 take_lock) {
  physical_request* batch = head;
  if (head) {
    head->next_request = writes ? writes->first : nullptr;
    head->sequence_count = static_cast<u8>(members ? members->count : 0);
    // Only a head that holds the row's lock gives it back when it ends; a
    // head of a chain that took none is still the members' count-down.
    head->sequence = take_lock ? head : nullptr;
    for (physical_request* m = members ? members->first : nullptr; m; m = m->next_request) m->sequence = head;
    // Each write of a locked row gives back its own share of the lock when
    // it ends: the head (the parity write) may end first, and the row must
    // stay locked until the drives hold every block of it.
    for (physical_request* r = writes ? writes->first : nullptr; r; r = r->next_request)
      r->sequence = take_lock ? r : nullptr;
  }
  if (members && members->first) batch = members->first;
  if (!batch) return;
  batch->stripe_operation = take_lock;
  // One share for the head, or for a batch without one, plus one for each write behind it: a
  // locked head with two writes gives 3.
  batch->unlock_count = static_cast<u8>(1 + (head && take_lock && writes ? writes->count : 0));
  release(w, batch, w->lock);
}

// Narrows the lock range that row_request set from the row to the piece: 24 blocks at block 1000
// cover 1000 to 1023. piece_block is passed in because the walk has already moved on. With a lock
// taken, the request points at itself and so gives the lock back when it ends.
void schedule_piece(parity_walk* w, physical_request* request, u64 piece_block) {
  request->stripe = piece_block;
  request->stripe_length = request->physical_transfer.bytes_to_transfer / BLOCK_BYTES;
  request->stripe_operation = w->expand;
  request->unlock_count = 1;
  request->sequence = w->expand ? request : nullptr;
  release(w, request, w->lock);
}
