// The configuration image: the one copy in memory (`global_ris`, host byte
// order, null while no configuration is loaded), its validation and
// conversion to and from the form stored on the drives, the empty image, and
// the accessors through which every subsystem reaches a unit's record.
//
// Owns global_ris, the byte-order map and `swapped_cables`. The accessors
// read global_ris without locking (callers hold the global lock or run in
// the PARSE task, as the writers of the image do); ris_valid and
// rearrange_sas_2_ris work on a private buffer and take no lock.
#pragma once

#include "kernel/types.h"
#include "ris/ris_image.h"
#include "ris/vol_state.h"

struct logical_request;

extern ris_image* global_ris;

// Load-state flags reported to the host in the identify-controller reply.
extern u8 swapped_cables;
extern u8 more_swapped_cables;
extern u8 yet_more_swapped_cables;
enum swapped_cables_bits : u8 {
  SC_MOVED = 0x02,              // the image was rewritten for moved drives or spares
  SC_DROPPED = 0x04,            // the configuration was dropped as inconsistent
  SC_DRIVE_POSITION = 0x44,     // a copy names drive positions above 31
  SC_UNSUPPORTED = 0x80,        // a copy of an unsupported version or layout
};

// The copies' possibly-old-place drives: bit d when drive d may still hold
// a copy at block 207 (zeroed by the next save).
extern u32 possibly_kc_drive;

// ---------------------------------------------------------------------------
// Byte-order map: {offset, reserved, element width, element count}, ended by
// an entry whose count is 0. Built once by ris_restart.
struct ris_shoff_entry {
  u32 offset;
  u8 reserved;
  u8 width;
  u16 count;
};
static_assert(sizeof(ris_shoff_entry) == 8);
constexpr u32 RIS_SHOFF_CAPACITY = 5120;  // entries the buffer holds
constexpr u32 RIS_SHOFF_ENTRIES = 2571;   // entries of the map
extern ris_shoff_entry* big_ris_shoff_arr;

// Fills the map into a buffer of RIS_SHOFF_CAPACITY entries; returns the
// number of entries before the terminator.
u32 build_big_ris_shoff_arr(ris_shoff_entry* map);
// Reverses the bytes of every field of the map: host order to big-endian
// and back (the same call does both).
void swap_ris_byte_order(ris_image* image);
// Trades the upper half of each used unit's drive-state table with the
// lower half of its replacement map (and the same in the pre-expand record
// of each unit in the expand list): the stored split, its own inverse.
void rearrange_sas_2_ris(ris_image* image);

// ---------------------------------------------------------------------------
// Validation of a copy just read from a drive.

enum ris_valid_result : u32 {
  RIS_USE = 0,
  RIS_NOT_VALID = 1,    // try the next place
  RIS_UNSUPPORTED = 2,  // stop looking on this drive
};
// Checks a copy read into `image` from `drive` at reserved block `place`
// and converts it to host form. The split is undone for copies read from
// the places the save writes; one read from the old place only when the
// drive is not marked as holding an old copy.
u32 ris_valid(ris_image* image, u32 drive, u32 place);

// Makes the image an empty configuration.
void init_empty_ris(ris_image* image);
// 0x28000 zeroed bytes of general memory; a lockup (183) when none is free.
ris_image* get_ris_memory(void);
// The header's version of an image in host form (an installed one).
u16 get_ris_version(const ris_image* image);

// ---------------------------------------------------------------------------
// Accessors

// The unit's record: the pre-expand one while an expansion of the unit is
// pending, else the current one; null above 63 or with no image loaded.
logical_data* get_logical_data(u32 unit);
// The unit's state; UNUSED above 63 or with no image loaded.
u8 get_logical_volume_state(u32 unit);
// The unit's whole record (label and both volume records), or null.
logical_unit* get_logical_unit(u32 unit);
// The head of the unit's record: its label and the word stored with it.
u8* logical_unit_head(u32 unit);
// The record the request was built for (used while volumes change layout).
logical_data* logical_request_to_logical_data(logical_request* request);
// The unit is in the expand list (bounded: entries above 63 and a count
// above 64 name nothing).
u32 unit_in_expand_list(const ris_image* image, u32 unit);

// The controller block's rebuild priority (0 without a configuration).
u8 controller_rebuild_priority(void);
// The controller's drive_cfg_flags and cache_cfg_flags (0 without a configuration).
u8 controller_drive_cfg_flags(void);
u8 controller_cache_cfg_flags(void);
// The configuration's volume-present flag: some unit is configured.
u8 configuration_volumes_present(void);

// Spare and latch bitmaps: 16 words, bit d%16 of word d/16.
inline bool bitmap_test(const u16* map, u32 drive) {
  return drive < RIS_DRIVE_ENTRIES && (map[drive / 16] >> (drive % 16)) & 1u;
}
inline void bitmap_set(u16* map, u32 drive) {
  if (drive < RIS_DRIVE_ENTRIES) map[drive / 16] = static_cast<u16>(map[drive / 16] | (1u << (drive % 16)));
}
inline void bitmap_clear(u16* map, u32 drive) {
  if (drive < RIS_DRIVE_ENTRIES) map[drive / 16] = static_cast<u16>(map[drive / 16] & ~(1u << (drive % 16)));
}
// Drive-list entries of a record that can be read, bounded by the list.
inline u32 listed_drives(const logical_data* ld) {
  return ld->drive_count < RIS_DRIVE_LIST_ENTRIES ? ld->drive_count : RIS_DRIVE_LIST_ENTRIES;
}
// Per-unit bit maps of two 32-bit words.
inline bool unit_bit(const u32* words, u32 unit) { return unit < 64 && (words[unit / 32] >> (unit % 32)) & 1u; }
