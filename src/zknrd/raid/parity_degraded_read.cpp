// The degraded read of a whole row: when a read of a degraded unit covers
// the whole strip of the row's one unreadable data drive, that strip is
// rebuilt from the rest of the row at once instead of failing on the drive
// and being regenerated strip by strip by drive error recovery. The parity
// strip and every other data strip are read whole and XOR-ed into a zeroed
// buffer, which then holds the missing strip; a host-buffer operation,
// started when the last read is in, hands it to the host.
#include "core/wire.h"
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "raid/mapper.h"
#include "raid/parity_walk.h"
#include "resource/physical_request.h"
#include "tasks/request_type.h"
#include "resource/xrram.h"

namespace {


// The data position of the row's only unreadable data member, or
// LAYOUT_NO_POSITION (none, or more than one).
u32 unreadable_strip(const parity_walk* w) {
  u32 found = LAYOUT_NO_POSITION;
  for (u32 position = 0; position < w->n; ++position) {
    if (drive_index_to_parity_position(w->unit, w->parity, position) != LAYOUT_NO_POSITION) continue;
    if (position_usable(w, position)) continue;
    if (found != LAYOUT_NO_POSITION) return LAYOUT_NO_POSITION;
    found = position;
  }
  return found == LAYOUT_NO_POSITION ? found : drive_index_to_data_position(w->unit, w->parity, found);
}

// A strip the host reads whole: read into a buffer of its own, XOR-ed into
// the target and copied to the host's buffer when it completes.
physical_request* staged_read(parity_walk* w, u32 strip, u8* target, u32 data_offset) {
  physical_request* p = row_request(w, data_drive(w, strip), strip, 0, w->df, DRIVE_READ, XFER_READ_XOR_TO_BUFFER);
  xrram_descriptor* d = nullptr;
  void* buffer = XRRAM_Alloc(w->df, &d, 1);
  set_transfer_buffer(p, buffer, w->df, d);
  p->xor_multiply_count = 1;
  p->parity_buffer_address = target;
  p->physical_transfer.sg_offset = data_offset * BLOCK_BYTES;
  return p;
}

}  // namespace

bool map_degraded_row_read(parity_walk* w) {
  if (w->unit->fault_tolerance == FT_RAID51) return false;
  u32 missing = unreadable_strip(w);
  if (missing == LAYOUT_NO_POSITION || missing >= w->d) return false;
  u32 span = row_span(w);
  u32 first = missing * w->df;
  if (first < w->in_row || first + w->df > w->in_row + span) return false;

  ++parity_degraded_read_optimization_hits;
  w->request->Status = static_cast<u8>(w->request->Status | LSTATUS_RECOVERED);
  xrram_descriptor* td = nullptr;
  u8* target = zeroed_buffer(w->df, &td);
  parity_chain reads{};
  chain_append(&reads, xor_read(w, parity_drive(w), w->parity, 0, w->df, target, 0));
  for (u32 s = 0; s < w->d; ++s) {
    if (s == missing) continue;
    u32 a = s * w->df;
    u32 b = a + w->df;
    u32 from = w->in_row > a ? w->in_row : a;
    u32 to = w->in_row + span < b ? w->in_row + span : b;
    if (from >= to) {
      chain_append(&reads, xor_read(w, data_drive(w, s), s, 0, w->df, target, 0));
    } else if (from == a && to == b) {
      chain_append(&reads, staged_read(w, s, target, w->data_offset + (a - w->in_row)));
    } else {
      // Part of the strip is the host's: the whole strip feeds the target
      // and the host's part is read for the host.
      chain_append(&reads, xor_read(w, data_drive(w, s), s, 0, w->df, target, 0));
      chain_append(&reads, host_read(w, data_drive(w, s), s, from - a, to - from, w->data_offset + (from - w->in_row)));
    }
  }
  physical_request* deliver = row_request(w, data_drive(w, missing), missing, 0, w->df, DRIVE_READ, 0);
  deliver->operation_type = HOST_BUFFER_OPERATION;
  set_transfer_buffer(deliver, target, w->df, td);
  deliver->physical_transfer.sg_offset = (w->data_offset + (first - w->in_row)) * BLOCK_BYTES;
  walk_advance(w, span);
  schedule_row(w, &reads, deliver, nullptr, w->lock);
  return true;
}
