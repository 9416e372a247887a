// parity_mapper: raid_api slot 1 of RAID 4, RAID 5 and RAID 5+1 units,
// striped directly or over parity groups. It walks the request row by row
// and maps each row as a read, a degraded read of the whole row, a write
// without parity (the row's parity drive is gone), a read-modify-write or a
// write that computes parity from every data strip of the row.
#include "cache/cache.h"
#include "core/ldd.h"
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "raid/mapper.h"
#include "raid/parity_walk.h"
#include "resource/physical_request.h"
#include "tasks/request_type.h"
#include "ris/ris.h"
#include "tasks/io_path.h"

u32 parity_mapper_requests;
u32 parity_degraded_read_optimization_hits;

namespace {

constexpr u8 MSCF_DEGRADED_ROW_READ = 0x08;

u8 misc_cfg_flags() { return global_ris ? global_ris->ctlr.mscf : 0; }

bool failed_for_good(const logical_data* unit, u8 drive) {
  return unit->unit_drive_state[drive] != 0 && unit->unit_drive_state[unit->spare_map[drive]] == 1;
}

// A degraded unit whose row lost its parity (in both copies of a RAID 5+1
// unit) is written without parity.
bool row_parity_gone(const parity_walk* w) {
  const logical_data* u = w->unit;
  if (u->volume_state != VOL_STATE_DEGRADED || (IoPathVars.diags_options & DIAGS_ANY_DRIVE_STATE)) return false;
  if (u->fault_tolerance != FT_RAID4 && u->fault_tolerance != FT_RAID5 && u->fault_tolerance != FT_RAID51)
    return false;
  if (!failed_for_good(u, parity_drive(w))) return false;
  if (u->fault_tolerance != FT_RAID51) return true;
  return failed_for_good(u, u->drive_list[w->parity + w->n]);
}

bool parity_layout_usable(const parity_walk* w) {
  return w->n && w->d && w->df && w->d + w->p <= w->n && (w->df & (w->df - 1)) == 0 &&
         w->groups * w->n <= w->unit->drive_count && w->bpr == static_cast<u64>(w->df) * w->d;
}

}  // namespace

void map_parity_read(parity_walk* w) {
  if (w->degraded && w->left > w->df && (misc_cfg_flags() & MSCF_DEGRADED_ROW_READ) && map_degraded_row_read(w))
    return;
  // A failed drive's strip is read all the same: the read fails and drive
  // error recovery regenerates it.
  u32 piece = w->df - w->in_strip;
  if (piece > w->left) piece = w->left;
  physical_request* p = host_read(w, data_drive(w, w->strip), w->strip, w->in_strip, piece, w->data_offset);
  u64 at = w->block;
  walk_advance(w, piece);
  schedule_piece(w, p, at);
}

void map_parity_write(parity_walk* w) {
  u32 piece = w->df - w->in_strip;
  if (piece > w->left) piece = w->left;
  if (row_parity_gone(w)) {
    physical_request* p = host_write(w, data_drive(w, w->strip), w->strip, w->in_strip, piece, w->data_offset);
    w->request->Status = static_cast<u8>(w->request->Status | LSTATUS_RECOVERED);
    u64 at = w->block;
    walk_advance(w, piece);
    schedule_piece(w, p, at);
    return;
  }
  map_parity_row_write(w);
}

u32 parity_mapper(logical_request* request, logical_data* unit) {
  ++parity_mapper_requests;
  begin_piecewise_count(request);
  if (request->count == 0) return complete_unmapped(request, 0);

  parity_walk w{};
  w.request = request;
  w.unit = unit;
  layout_group_shape(unit, &w.n, &w.p);
  w.d = unit->primary_drive_count;
  w.df = unit->distribution_factor;
  w.shift = layout_log2(w.df);
  w.groups = unit->fault_tolerance == FT_RAID51 || unit->parity_groups == 0 ? 1u : unit->parity_groups;
  w.bpr = unit->blocks_per_row;
  if (!parity_layout_usable(&w)) return complete_unmapped(request, LSTATUS_FAILED);

  w.lock = request_takes_no_lock(request) ? 0 : 1;
  w.is_read = request->Command == MAP_COMMAND_READ;
  w.expand = w.is_read ? expand_flag_for(request, w.lock) : w.lock;
  w.degraded = unit->volume_state != VOL_STATE_OK;
  w.block = request->block;
  w.left = request->count;

  ldd_record& marks = ldd[request->unit % LDD_UNITS];
  if (!w.is_read) {
    u64 first_row = w.block / w.bpr;
    w.alternate = (unit->srf & 0x01) && 2 * w.p + 2 <= w.n && !(request->request_type & RT_MAP_NO_ALTERNATE_WRITE) &&
                  cache.power_up_flush == 0 && !(w.d == 3 && marks.last_parity_write_end == first_row);
    w.alternate_threshold = (unit->drv_cnt_bow ? unit->drv_cnt_bow : w.d / 2) * w.df;
  }
  while (w.left) {
    walk_locate(&w);
    // The row last mapped: a three-drive unit written row after row fills
    // its rows whole, so read-modify-write is not started on them.
    marks.last_parity_write_end = w.global_row;
    if (w.is_read)
      map_parity_read(&w);
    else
      map_parity_write(&w);
  }
  return 0;
}
