// Reverse lookups from drive blocks to units and logical blocks, and the
// mirror partners of mirrored units.
#include "raid/layout.h"

#include "bkgnd/expand_services.h"
#include "ris/ris.h"
#include "scsi/emulation_services.h"

namespace {

// Translates between a drive's block numbers and a unit's logical blocks, and finds the mirror
// copies of a member. Most answers rest on the same row arithmetic: a drive block less
// drive_offset gives a stripe row, and the row gives its first logical block. The unit search
// tries each configured unit in turn and, while an expand is pending, compares that row with the
// point the expand has reached. The mirror lookups work on positions in drive_list, bounded by
// this helper so that a large drive_count cannot index past the array.
u32 list_length(const logical_data* unit) {
  return unit->drive_count < sizeof unit->drive_list ? unit->drive_count : sizeof unit->drive_list;
}

// The list position of the drive itself (spares not considered).
u32 position_without_spare(const logical_data* unit, u8 drive, u32 limit) {
  // The caller's limit narrows the search, for example to the first copy; list_length still caps
  // it.
  for (u32 j = 0; j < limit && j < list_length(unit); ++j)
    if (unit->drive_list[j] == drive) return j;
  return LAYOUT_NOT_FOUND;
}

bool lists_drive(const logical_data* unit, u8 drive) {
  return drive_from_physical_drive(drive, unit) != LAYOUT_NOT_FOUND;
}

// The lower bound is tested first because the unsigned subtraction would wrap for a block below
// drive_offset. With drive_offset 1000 and blocks_per_drive 500, blocks 1000 to 1499 are inside.
bool within_unit(const logical_data* unit, u64 block) {
  return block >= unit->drive_offset && block - unit->drive_offset < unit->blocks_per_drive;
}

// One row spans the parity groups together; a group count of 0 is taken as one group.
u64 stripe_row_blocks(const logical_data* unit) {
  return static_cast<u64>(unit->blocks_per_row) * (unit->parity_groups ? unit->parity_groups : 1u);
}

}  // namespace

// An all-ones pointer is a marker, not a record: callers must compare against it before
// dereferencing a lookup's result.
logical_data* const LAYOUT_BLOCK_IN_MOTION = reinterpret_cast<logical_data*>(~static_cast<uintptr_t>(0));

u64 map_physical_block_to_stripe_logical_block(u64 block, const logical_data* unit) {
  if (block < unit->drive_offset) return LAYOUT_NO_BLOCK;
  // Gives the first logical block of the row, not the block's own address. With drive_offset 1000,
  // distribution_factor 128 and 384 blocks per row, drive block 1300 is 300 blocks in, so row 2,
  // and the result is 768.
  return ((block - unit->drive_offset) >> layout_log2(unit->distribution_factor)) * stripe_row_blocks(unit);
}

u64 map_stripe_logical_block_to_physical_block(u64 logical_block, const logical_data* unit) {
  // A unit with no blocks per row would divide by zero below, so it answers with the unit's first
  // drive block.
  u64 row_blocks = stripe_row_blocks(unit);
  if (row_blocks == 0) return unit->drive_offset;
  return logical_block / row_blocks * unit->distribution_factor + unit->drive_offset;
}

// The offset within the strip counts from the unit's first drive block, which
// need not be a multiple of the strip size.
s32 pba_to_lba_raid0(logical_data* unit, u32 position, u64 block, u64* logical_block) {
  u64 base = map_physical_block_to_stripe_logical_block(block, unit);
  if (base == LAYOUT_NO_BLOCK) return -1;
  // The mask works only for a power-of-two strip size. Continuing with drive block 1300 at
  // position 1: 768 + 1 * 128 + (300 & 127 = 44) gives logical block 940.
  u64 df = unit->distribution_factor;
  *logical_block = base + position * df + ((block - unit->drive_offset) & (df - 1));
  return 0;
}

s32 raid1_pba_to_lba(logical_data* unit, u32 position, u64 block, u64* logical_block) {
  // Folding the position onto the first copy gives mirrored members the same logical block: with 3
  // primaries, position 4 counts as 1. The fallback of 1 avoids a modulo by zero.
  u32 primary = unit->primary_drive_count ? unit->primary_drive_count : 1u;
  return pba_to_lba_raid0(unit, position % primary, block, logical_block);
}

logical_data* map_physical_block_to_logical_unit_during_expand(u8 drive, u64 block, logical_data* old_unit,
                                                               logical_data* new_unit, u64 blocks_converted,
                                                               bool downward) {
  // The logical block where the two layouts meet: the converted blocks lie
  // below it going up, above it going down (the last of the blocks both
  // layouts hold).
  u64 edge = blocks_converted;
  if (downward) {
    u64 both = old_unit && new_unit ? (old_unit->blocks_on_volume < new_unit->blocks_on_volume
                                           ? old_unit->blocks_on_volume
                                           : new_unit->blocks_on_volume)
                                    : 0;
    // With 10000 blocks in both layouts and 3000 converted, the edge is 7000. Once the converted
    // count reaches the shared size the edge stays at 0 instead of wrapping.
    edge = blocks_converted < both ? both - blocks_converted : 0;
  }
  bool inside = false;
  if (new_unit && lists_drive(new_unit, drive) && within_unit(new_unit, block)) {
    inside = true;
    u64 row = map_physical_block_to_stripe_logical_block(block, new_unit);
    // A row belongs to the new layout only when it is wholly on the converted side. Going up, a
    // row starting at 768 with 384 blocks qualifies once 1152 blocks are converted.
    if (downward ? row >= edge : row + stripe_row_blocks(new_unit) <= edge) return new_unit;
  }
  if (old_unit && lists_drive(old_unit, drive) && within_unit(old_unit, block)) {
    inside = true;
    u64 row = map_physical_block_to_stripe_logical_block(block, old_unit);
    if (downward ? row + stripe_row_blocks(old_unit) <= edge : row >= edge) return old_unit;
  }
  // The block lies in a layout's range but in neither a fully converted new row nor an untouched
  // old row, so no record can describe it. Null is kept for blocks outside both layouts.
  return inside ? LAYOUT_BLOCK_IN_MOTION : nullptr;
}

logical_data* map_physical_block_to_logical_unit(u8 drive, u64 block, u32* unit_number) {
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* unit = get_logical_data(u);
    if (!unit || unit->volume_state == VOL_STATE_UNUSED) continue;
    // Members of the old layout count too, since an expand may still have data on drives the new
    // layout does not use.
    if (!drive_in_unit(drive, u) && !drive_in_old_unit(drive, u)) continue;
    logical_data* found = nullptr;
    if (!expand_pending(u)) {
      if (within_unit(unit, block)) found = unit;
    } else {
      logical_data* old_unit = expand_old_logical_data(u);
      found = map_physical_block_to_logical_unit_during_expand(drive, block, old_unit ? old_unit : unit,
                                                               expand_new_logical_data(u), expand_blocks_converted(u),
                                                               expand_converts_downward(u) != 0);
    }
    // The in-motion marker is not null, so it also ends the search and reports its unit number.
    // When nothing is found, unit_number is left unwritten.
    if (found) {
      if (unit_number) *unit_number = u;
      return found;
    }
  }
  return nullptr;
}

u8 drive_idx_to_mirror_without_spare(u32 position, const logical_data* unit) {
  // A RAID 5+1 unit is two copies whatever mirror_count holds (the
  // configuration stores it for mirrors only).
  u32 copies = unit->fault_tolerance == FT_RAID51 ? 2u : unit->mirror_count;
  if (copies == 0) return LAYOUT_NO_DRIVE;
  u32 half = unit->drive_count / copies;
  if (position >= list_length(unit)) return LAYOUT_NO_DRIVE;
  // With 6 drives in two copies, half is 3, so position 1 pairs with 4 and 4 with 1.
  u32 partner = position < half ? position + half : position - half;
  return partner < list_length(unit) ? unit->drive_list[partner] : LAYOUT_NO_DRIVE;
}

u8 drive_to_mirror_without_spare(u8 drive, const logical_data* unit) {
  u32 j = position_without_spare(unit, drive, list_length(unit));
  return j == LAYOUT_NOT_FOUND ? LAYOUT_NO_DRIVE : drive_idx_to_mirror_without_spare(j, unit);
}

u32 raid1_primary_drive(u32 position, const logical_data* unit) {
  return unit->primary_drive_count ? position % unit->primary_drive_count : position;
}

s32 raid1_next_drive_in_mirror(u32* position, const logical_data* unit) {
  *position += unit->primary_drive_count ? unit->primary_drive_count : unit->drive_count;
  // The position has already moved when -1 is returned. With 3 primaries and 9 drives, 1 steps to
  // 4 and 7, then to 10, which ends the walk.
  return *position < unit->drive_count ? 0 : -1;
}

u8 primary_drive_idx_to_nth_mirror_without_spare(u32 position, u32 copy, const logical_data* unit) {
  u32 j = position + copy * unit->primary_drive_count;
  return j < list_length(unit) ? unit->drive_list[j] : LAYOUT_NO_DRIVE;
}

u8 primary_drive_to_nth_mirror_without_spare(u8 drive, u32 copy, const logical_data* unit) {
  // Only the first copy is searched, so a drive listed only in a later copy yields
  // LAYOUT_NO_DRIVE.
  u32 j = position_without_spare(unit, drive, unit->primary_drive_count);
  return j == LAYOUT_NOT_FOUND ? LAYOUT_NO_DRIVE : primary_drive_idx_to_nth_mirror_without_spare(j, copy, unit);
}

u32 raid1_drive_redundancy(u32 drive, logical_data* unit) {
  if (drive > 0xFF) return 1;
  u32 j = drive_from_physical_drive(static_cast<u8>(drive), unit);
  // Non-members are reported as covered. The zero test also protects the loop below, whose step
  // would otherwise be 0.
  if (j == LAYOUT_NOT_FOUND || unit->primary_drive_count == 0) return 1;
  // Visits the same data position in each copy: for position 4 with 3 primaries and 9 drives it
  // checks 1 and 7, and one usable copy is enough.
  for (u32 other = raid1_primary_drive(j, unit); other < list_length(unit); other += unit->primary_drive_count)
    if (other != j && member_usable(unit, unit->drive_list[other])) return 1;
  return 0;
}
