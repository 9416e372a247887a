// The placement arithmetic shared by every RAID level: where a stripe row's
// parity and data strips sit among a unit's drives, which parity group and
// list position a drive has, the reverse lookups from a drive block to the
// unit and its logical block, the mirror partners of two-copy and n-way
// units, and the n-way access zones.
//
// Pure functions of the unit record (`logical_data`) and, for the reverse
// unit lookup, of the configuration; any context, no lock needed (callers
// that must see a consistent configuration hold the global lock).
//
// Notation: n = drives of one parity group, p = parity strips of a row,
// d = `primary_drive_count` (data strips of a row). For RAID 5+1
// (`fault_tolerance` 4) the stored group counts cover both copies; the
// placement works within one copy (n = `drive_count` / 2, p = 1) and the
// other copy mirrors it at +n.
#pragma once

#include "kernel/types.h"
#include "ris/ris_image.h"

struct logical_data;

// Answers of the lookups for "not a member" and "nothing here".
constexpr u8 LAYOUT_NO_DRIVE = 255;          // drive numbers, mirror partners, parity groups
constexpr u32 LAYOUT_NO_POSITION = 32;       // positions within a row
constexpr u32 LAYOUT_NOT_FOUND = 0xFFFFFFFFu;
constexpr u64 LAYOUT_NO_BLOCK = ~0ull;

// Drives of one group and parity strips of a row, as placed (see above).
void layout_group_shape(const logical_data* unit, u32* drives, u32* parity);
// log2 of a power of two (its highest set bit); 0 for 0.
u32 layout_log2(u64 value);

// The drive that serves member d, and whether member d can be read.
u8 effective_drive(const logical_data* unit, u8 drive);
bool member_usable(const logical_data* unit, u8 drive);

// Parity and data positions within a group (0 .. n-1).
u32 get_parity_drive_index(const logical_data* unit, u64 row);
u32 data_drive_index(const logical_data* unit, u32 data_index, u32 parity_index);
u32 next_parity_drive_index(const logical_data* unit, u32 parity_index, u32 k);
// The k with next_parity_drive_index(P, k) = position, else 32.
u32 drive_index_to_parity_position(const logical_data* unit, u32 parity_index, u32 position);
// The i with data_drive_index(i, P) = position, else 32.
u32 drive_index_to_data_position(const logical_data* unit, u32 parity_index, u32 position);

// A drive's parity group (0 for units of one group; 255 for no member), and
// its position in `drive_list` (all ones for no member). A list entry
// matches when it is the drive or is served by it.
u8 map_drive_to_parity_group(u8 drive, const logical_data* unit);
u32 drive_from_physical_drive(u8 drive, const logical_data* unit);

// Stripe rows and drive blocks.
u64 map_physical_block_to_stripe_logical_block(u64 block, const logical_data* unit);
u64 map_stripe_logical_block_to_physical_block(u64 logical_block, const logical_data* unit);
// Logical block of drive block `block` at list position `position`; 0, or
// -1 when the block lies below the unit's first drive block.
s32 pba_to_lba_raid0(logical_data* unit, u32 position, u64 block, u64* logical_block);
s32 raid1_pba_to_lba(logical_data* unit, u32 position, u64 block, u64* logical_block);

// The unit holding a drive block: its record and number, or null (no unit),
// or LAYOUT_BLOCK_IN_MOTION for a block that an expand is moving.
extern logical_data* const LAYOUT_BLOCK_IN_MOTION;
logical_data* map_physical_block_to_logical_unit(u8 drive, u64 block, u32* unit_number);
// The same for a unit being expanded: old and new records, and the logical
// blocks of the unit already in the new layout (counted from block 0 for
// an expand going up, back from the last block both layouts hold for one
// going down).
logical_data* map_physical_block_to_logical_unit_during_expand(u8 drive, u64 block, logical_data* old_unit,
                                                               logical_data* new_unit, u64 blocks_converted,
                                                               bool downward = false);

// Mirror partners (two copies: position j pairs with j +- N/2).
u8 drive_to_mirror_without_spare(u8 drive, const logical_data* unit);
u8 drive_idx_to_mirror_without_spare(u32 position, const logical_data* unit);
u32 raid1_primary_drive(u32 position, const logical_data* unit);
// Steps j to the same data position in the next copy: 0 while one is left, else -1.
s32 raid1_next_drive_in_mirror(u32* position, const logical_data* unit);
u8 primary_drive_idx_to_nth_mirror_without_spare(u32 position, u32 copy, const logical_data* unit);
u8 primary_drive_to_nth_mirror_without_spare(u8 drive, u32 copy, const logical_data* unit);

// Whether a member's data is still covered by redundancy (raid_api slot 8).
u32 drive_redundancy_parity(u32 drive, logical_data* unit);
u32 raid1_drive_redundancy(u32 drive, logical_data* unit);

// N-way zones: at most 16 zones of 2^s blocks per unit.
u32 nwy_zone_shift(const logical_data* unit);
u16 map_lba_range_to_nwy_zones(logical_data* unit, u64 lba, u32 count);
u64 map_nwy_zone_to_starting_lba(const logical_data* unit, u32 zone);
void init_nwy_zone(logical_data* unit);

// Orders a new unit's members so that consecutive members sit in different
// enclosures (and, over parity groups, each group spans the enclosures).
void reorder_drive_map(logical_data* unit);
