// Writes that keep a row's parity. The parity of the range written is
// built in a zeroed transfer buffer: every old block read (old parity and
// old data for a read-modify-write, the blocks the host does not write for
// the other method) is XOR-ed into it when its read completes, and the new
// host data on its way to the drive. The reads go first; the parity write
// heads the row's writes and goes when the last read is in.
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "raid/parity_walk.h"
#include "resource/physical_request.h"
#include "resource/xrram.h"
#include "tasks/io_path.h"

namespace {

// The in-strip range [start, end) of data strip `strip` that the span
// [from, from + blocks) of the row covers; empty when start == end.
struct strip_range {
  u32 start;
  u32 end;
};

strip_range covered(const parity_walk* w, u32 strip, u32 from, u32 blocks) {
  u32 first = strip * w->df;
  u32 last = first + w->df;
  u32 a = from > first ? from : first;
  u32 b = from + blocks < last ? from + blocks : last;
  if (a >= b) return {0, 0};
  return {a - first, b - first};
}

// Blocks of the request's data before in-row offset `at` of this row.
u32 data_offset_at(const parity_walk* w, u32 at) { return w->data_offset + (at - w->in_row); }

// The small-write rule: the parity covers only the piece when the write
// ends in this strip, is small against the strip, starts in the row's last
// data strip, or (degraded) would have to read a strip that cannot be read.
bool piece_range(const parity_walk* w) {
  u32 o = w->in_strip;
  u32 c = w->left;
  u32 s = w->strip;
  if (w->df >= o + c || c < w->df / 4 || s == w->d - 1) return true;
  if (w->degraded && w->lock && o + c <= 2 * w->df && (w->in_row != 0 || c < w->bpr)) {
    u32 here = data_drive_index(w->unit, s, w->parity);
    u32 next = data_drive_index(w->unit, s + 1, w->parity);
    if (!position_usable(w, here) || !position_usable(w, next)) return true;
  }
  return false;
}

bool read_modify_write(const parity_walk* w) {
  if (!w->alternate) return false;
  if (w->left > w->alternate_threshold && row_left(w) > w->alternate_threshold) return false;
  if (!w->degraded || (IoPathVars.diags_options & DIAGS_ANY_DRIVE_STATE)) return true;
  return position_usable(w, w->parity) && position_usable(w, data_drive_index(w->unit, w->strip, w->parity));
}

}  // namespace

void map_parity_row_write(parity_walk* w) {
  bool piece = piece_range(w);
  u32 span = piece ? (w->df - w->in_strip < w->left ? w->df - w->in_strip : w->left) : row_span(w);
  u32 parity_start = piece ? w->in_strip : 0;
  u32 parity_blocks = piece ? span : w->df;
  u8 pdrive = parity_drive(w);

  xrram_descriptor* pd = nullptr;
  u8* parity = zeroed_buffer(parity_blocks, &pd);
  parity_chain reads{};
  parity_chain writes{};
  if (read_modify_write(w)) {
    // New parity = old parity ^ old data ^ new data, over the range written.
    chain_append(&reads, xor_read(w, pdrive, w->parity, parity_start, parity_blocks, parity, parity_start));
    for (u32 s = w->strip; s < w->d; ++s) {
      strip_range r = covered(w, s, w->in_row, span);
      if (r.start == r.end) continue;
      u8 drive = data_drive(w, s);
      u32 at = data_offset_at(w, s * w->df + r.start);
      chain_append(&reads, xor_read(w, drive, s, r.start, r.end - r.start, parity, parity_start));
      chain_append(&writes, xor_write(w, drive, s, r.start, r.end - r.start, at, parity, parity_start));
    }
  } else if (piece) {
    // Parity over the piece's blocks: the same blocks of every other strip.
    for (u32 s = 0; s < w->d; ++s) {
      u8 drive = data_drive(w, s);
      if (s == w->strip)
        chain_append(&writes, xor_write(w, drive, s, parity_start, span, w->data_offset, parity, parity_start));
      else
        chain_append(&reads, xor_read(w, drive, s, parity_start, span, parity, parity_start));
    }
  } else {
    // Parity over whole strips: what the host does not write is read.
    for (u32 s = 0; s < w->d; ++s) {
      u8 drive = data_drive(w, s);
      strip_range r = covered(w, s, w->in_row, span);
      if (r.start == r.end) {
        chain_append(&reads, xor_read(w, drive, s, 0, w->df, parity, 0));
        continue;
      }
      if (r.start > 0) chain_append(&reads, xor_read(w, drive, s, 0, r.start, parity, 0));
      if (r.end < w->df) chain_append(&reads, xor_read(w, drive, s, r.end, w->df - r.end, parity, 0));
      chain_append(&writes, xor_write(w, drive, s, r.start, r.end - r.start, data_offset_at(w, s * w->df + r.start),
                                      parity, 0));
    }
  }
  physical_request* head = row_request(w, pdrive, w->parity, parity_start, parity_blocks, DRIVE_WRITE, XFER_DATA_WRITE);
  set_transfer_buffer(head, parity, parity_blocks, pd);
  walk_advance(w, span);
  schedule_row(w, &reads, head, &writes, w->expand);
}
