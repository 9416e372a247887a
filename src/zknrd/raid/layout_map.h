// Reports of a unit's layout: the controller command GET_RAID_LAYOUT_MAP
// (0xC8), its console print, and the console's reverse lookup of a drive
// block. PARSE task or console, global lock held or not (read-only).
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct logical_request;

// The layout map's header (little-endian); 8-byte disk entries follow it.
struct raid_layout_map_header {
  u32 struct_size;           // 64 + 8 x entries
  u32 logical_block_size;    // 512
  u64 logical_block_count;
  u8 physical_block_shift;
  u8 physical_rotation_shift;
  u16 strip_size;
  u8 disk_starting_block[8];  // u64 at an offset that is not a multiple of 8
  u8 disk_block_count[8];
  u16 data_disks_per_row;
  u16 parity_disks_per_row;
  u16 row_count;
  u16 map_count;
  u16 flags;                 // bit 0 of the unit's byte 607
  u8 reserved[18];
};
static_assert(offsetof(raid_layout_map_header, physical_block_shift) == 16);
static_assert(offsetof(raid_layout_map_header, strip_size) == 18);
static_assert(offsetof(raid_layout_map_header, disk_starting_block) == 20);
static_assert(offsetof(raid_layout_map_header, disk_block_count) == 28);
static_assert(offsetof(raid_layout_map_header, data_disks_per_row) == 36);
static_assert(offsetof(raid_layout_map_header, map_count) == 42);
static_assert(offsetof(raid_layout_map_header, flags) == 44);
static_assert(sizeof(raid_layout_map_header) == 64);

struct raid_layout_map_entry {
  u32 handle;  // low 32 bits of the adapter handle of the drive's active path
  u32 reserved;
};
static_assert(sizeof(raid_layout_map_entry) == 8);

// The most entries a map can have: 32 rows of 32 drives.
constexpr u32 RAID_LAYOUT_MAP_MAX_ENTRIES = 32 * 32;
constexpr u32 RAID_LAYOUT_MAP_MAX_BYTES =
    sizeof(raid_layout_map_header) + RAID_LAYOUT_MAP_MAX_ENTRIES * sizeof(raid_layout_map_entry);

// Builds the map of a unit into `map` (RAID_LAYOUT_MAP_MAX_BYTES); returns
// its size (64 bytes of zeros for no such unit).
u32 build_raid_layout_map(u32 unit, u8* map);
// Controller command 0xC8: the map of the request's unit, at most the
// request's transfer length of it. 1 (finished).
u32 bmic_get_raid_layout_map(logical_request* request);
void print_layout_info(const u8* map);
// "\tD%03u LBA 0x%llX " and what the drive block is.
void print_pba_to_lba(u32 drive, u64 block);
