// Roaming at load: drives, boxes and whole arrays that moved between power
// cycles, and the reassignment of spares that no longer fit. Called only by
// load_config, in the PARSE task, on the image just installed.
#pragma once

#include "kernel/types.h"

struct drive_ris_data;
struct ris_box_entry;
struct sas_enclosure_box;

// Load-state bits of swapped_cables set or read here (see ris/ris.h for the rest).
enum roaming_swapped_cables_bits : u8 {
  SC_LOAD_REFUSED = 0x08,    // the load already refused the configuration
  SC_VOLUME_ADDED = 0x10,    // a volume was added or merged
  SC_ARRAY_NOT_FITTED = 0x20,  // a foreign array did not fit
};
// The box_index of a drive whose box went missing at load while another
// enclosure took its number: a box that no enclosure record describes.
constexpr u8 unresolved_missing_box_bucket = 16;
// more_swapped_cables bit 0: a spare that became a data drive got no replacement.
constexpr u8 MSC_SPARE_LOST = 0x01;

// The image as loaded, while drives are moved; null outside the roaming.
extern struct ris_image* global_ris_copy;
// Units re-merged from a branched copy, whose old dirty cache lines are
// to be dropped: bit u%32 of word u/32.
extern u32 remerged_units_needing_cache_invalidation[2];
// Configured boxes found replaced at this load (bit per box).
extern u16 replaced_box_map;

void HandleMissingBox(drive_ris_data* records);
// Fills each record's box-move position.
void GetDriveMoveMapFromBoxMvmnt(drive_ris_data* records);
// Moves a drive's place in the image from its old position to its new one; 1.
u32 MoveDrive(u32 old_position, u32 new_position, drive_ris_data* records);
// After the moves of the voting drives: a member's position (or that of a
// drive serving one) that no drive holds, or that another drive holds (one
// moved there, or a stranger: a drive the image knows as another, or one
// holding another configuration's units), follows its drive (by the serial
// number the image keeps for it) to a position where that drive now sits
// without a voting copy: a member that missed saves while it was out is
// found where it came back. 1 when a drive was so moved.
u32 MoveReturnedDrives(drive_ris_data* records);
// After the moves: a drive that did not move while another drive moved to
// its position, or whose position a stranger holds (it is not present:
// its position now holds the other one), is given a free position, so
// that no unit lists one position for two drives and no stranger is taken
// for a member. 1 when a drive was so moved.
u32 MoveDisplacedDrives(drive_ris_data* records);
// Merges the array a non-voting drive's copy carries; 1 when the image changed.
u32 MoveArray(u32 drive, drive_ris_data* records);
// Gives units other spares where theirs no longer fit; 1 when the image changed.
u32 MoveSpares(drive_ris_data* records);
// Checks the moves and frees the roaming data; 1 when the configuration was
// dropped (global_ris is then null and its memory freed).
u32 MoveCleanup(void);
// Brings the box table in line after the load; 1 when it changed.
u32 UpdateBoxMove(void);

// 1 when a unit lists a drive twice, or two units use the same blocks of
// a drive: MoveCleanup drops such a configuration.
u32 units_clash_on_a_drive(void);
// 1 when the box entry names one of the enclosure's expanders: the address
// of its active path, or (an entry marked as holding the expander's own
// address) that address with each 32-bit half reversed.
u32 ris_box_id_matches_exp_in_box(const ris_box_entry* box, const sas_enclosure_box* enclosure);
// A volume was added or merged at this load.
u32 volume_added(void);
// Drops the cache lines of re-merged units; 1 when some unit was dropped
// and the dirty queue became shorter.
u32 check_invalidate_cache_for_remerged_units(void);
// A unit merged at this load from a configuration other than the one
// loaded: that configuration's signature and the unit's number there; 0
// (and none) for a unit of the loaded configuration itself. The cache's
// start asks, so that what it recorded for the other configuration's units
// follows them.
u32 merged_unit_origin(u32 unit, u32* unit_there);
// 1 when the drive may join a volume of this drive-type mix.
u32 DriveTypeCompatibilityCheck(u32 drive, u32 mix);
