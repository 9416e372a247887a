// no_req_multiblock_mapper: raid_api slot 0 of RAID 0, RAID 1 and n-way
// mirror units. The drive ranges a logical range touches, by drive number,
// without building a request; every copy of a mirror gets its primary's
// range.
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "ris/ris.h"

namespace {

// Walks the range upwards strip by strip and sums the blocks it touches per drive. A later piece
// on a drive starts where the earlier one ended, so one start and one count describe the drive's
// whole run. Mirror copies are filled in from the finished primary entries.
void add(raid_drive_map* map, u8 drive, u64 start, u32 blocks) {
  if (drive >= RAID_MAP_DRIVES) return;
  if (map->count[drive] == 0) map->first[drive] = start;
  map->count[drive] += blocks;
}

}  // namespace

u8* no_req_multiblock_mapper(logical_data* unit, u64 block, u32 count) {
  raid_drive_map* map = new_drive_map();
  if (!map) return nullptr;
  u32 d = unit->primary_drive_count;
  u32 df = unit->distribution_factor;
  if (!d || !df || (df & (df - 1)) || d > unit->drive_count) return reinterpret_cast<u8*>(map);

  u64 bpr = static_cast<u64>(df) * d;
  u64 row = block / bpr;
  u32 in_row = static_cast<u32>(block - row * bpr);
  u32 position = in_row >> layout_log2(df);
  u32 in_strip = in_row & (df - 1);
  u64 base = row * df;
  // A single drive holds its strips back to back, so one piece takes the whole count. With two
  // drives and df 128, block 100 and count 200 give pieces of 28, 128 and 44, the last again on
  // the first drive.
  u32 piece = d == 1 ? count : (df - in_strip < count ? df - in_strip : count);
  add(map, unit->drive_list[position], unit->drive_offset + base + in_strip, piece);
  count -= piece;
  while (count) {
    if (++position == d) {
      position = 0;
      base += df;
    }
    piece = df < count ? df : count;
    add(map, unit->drive_list[position], unit->drive_offset + base, piece);
    count -= piece;
  }
  if (unit->fault_tolerance == FT_RAID1 || unit->fault_tolerance == FT_NWAY) {
    for (u32 j = 0; j < d; ++j) {
      u8 primary = unit->drive_list[j];
      if (primary >= RAID_MAP_DRIVES) continue;
      // Copies of position j stand at j + d, j + 2d and so on in drive_list.
      for (u32 c = j + d; c < unit->drive_count; c += d) {
        u8 copy = unit->drive_list[c];
        if (copy >= RAID_MAP_DRIVES) continue;
        map->first[copy] = map->first[primary];
        map->count[copy] = map->count[primary];
      }
    }
  }
  return reinterpret_cast<u8*>(map);
}
