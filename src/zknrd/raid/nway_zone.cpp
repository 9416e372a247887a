// N-way access zones: a unit is cut into at most 16 zones of equal power-of-
// two size, and two masks remember which zones were never read and never
// written since the unit was configured.
#include "raid/layout.h"
#include "ris/ris.h"

namespace {
constexpr u32 kZones = 16;
}  // namespace

// Units of fewer than 16 blocks get one block per zone rather than a
// negative shift.
u32 nwy_zone_shift(const logical_data* unit) {
  u32 bits = 0;
  for (u64 v = unit->blocks_on_volume; v; v >>= 1) ++bits;
  return bits > 4 ? bits - 4 : 0;
}

u16 map_lba_range_to_nwy_zones(logical_data* unit, u64 lba, u32 count) {
  if (!unit || count == 0) return 0;
  u32 shift = nwy_zone_shift(unit);
  u64 first = lba >> shift;
  u64 last = (lba + count - 1) >> shift;
  u16 mask = 0;
  for (u64 z = first; z <= last && z < kZones; ++z) mask = static_cast<u16>(mask | (1u << z));
  return mask;
}

u64 map_nwy_zone_to_starting_lba(const logical_data* unit, u32 zone) {
  return static_cast<u64>(zone) << nwy_zone_shift(unit);
}

void init_nwy_zone(logical_data* unit) {
  u16 all = 0;
  if (unit->blocks_on_volume) {
    u64 last = (unit->blocks_on_volume - 1) >> nwy_zone_shift(unit);
    for (u64 z = 0; z <= last && z < kZones; ++z) all = static_cast<u16>(all | (1u << z));
  }
  unit->no_acc_yet_zones_read = all;
  unit->no_acc_yet_zones_write = all;
}
