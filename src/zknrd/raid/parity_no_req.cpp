// no_req_parity_mapper: raid_api slot 0 of the parity levels. The drive
// ranges a logical range touches, data and parity, without building a
// request. Each drive's entry is the one range that covers every block the
// walk touches on it: the rows of one drive lie next to each other, so the
// touched blocks of a range form one run per drive. A RAID 5+1 unit's rows
// are placed within one half and the other half's members get their
// partners' ranges.
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "ris/ris.h"

namespace {

void touch(raid_drive_map* map, u8 drive, u64 start, u32 blocks) {
  if (drive >= RAID_MAP_DRIVES || blocks == 0) return;
  u64 end = start + blocks;
  if (map->count[drive]) {
    u64 old_end = map->first[drive] + map->count[drive];
    if (start > map->first[drive]) start = map->first[drive];
    if (end < old_end) end = old_end;
  }
  map->first[drive] = start;
  u64 span = end - start;
  map->count[drive] = span > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(span);
}

}  // namespace

u8* no_req_parity_mapper(logical_data* unit, u64 block, u32 count) {
  raid_drive_map* map = new_drive_map();
  if (!map) return nullptr;

  u32 n, p;
  layout_group_shape(unit, &n, &p);
  u32 d = unit->primary_drive_count;
  u32 df = unit->distribution_factor;
  bool halves = unit->fault_tolerance == FT_RAID51;
  u32 groups = halves || unit->parity_groups == 0 ? 1u : unit->parity_groups;
  u64 bpr = unit->blocks_per_row;
  if (!n || !d || !df || (df & (df - 1)) || d + p > n || bpr != static_cast<u64>(df) * d ||
      groups * n * (halves ? 2u : 1u) > unit->drive_count)
    return reinterpret_cast<u8*>(map);

  u32 shift = layout_log2(df);
  while (count) {
    u64 global_row = block / bpr;
    u32 group = static_cast<u32>(global_row % groups);
    u64 row = global_row / groups;
    u32 in_row = static_cast<u32>(block - global_row * bpr);
    u32 strip = in_row >> shift;
    u32 in_strip = in_row & (df - 1);
    u32 piece = df - in_strip < count ? df - in_strip : count;
    u64 start = unit->drive_offset + row * df + in_strip;
    u32 parity = get_parity_drive_index(unit, row);
    u32 positions[1 + RAID_MAP_DRIVES];
    u32 touched = 0;
    positions[touched++] = data_drive_index(unit, strip, parity);
    for (u32 k = 0; k < p && touched < RAID_MAP_DRIVES; ++k) positions[touched++] = next_parity_drive_index(unit, parity, k);
    for (u32 i = 0; i < touched; ++i) {
      touch(map, unit->drive_list[group * n + positions[i]], start, piece);
      if (halves) touch(map, unit->drive_list[positions[i] + n], start, piece);
    }
    block += piece;
    count -= piece;
  }
  return reinterpret_cast<u8*>(map);
}
