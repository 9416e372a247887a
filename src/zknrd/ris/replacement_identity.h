// Whether a drive in a member's place is that member's own drive. A drive
// that is not (a new drive, or one the configuration knows elsewhere) holds
// none of the unit's data: it is marked in the unit as a member that missed
// the unit's writes (stale_members.h), so nothing ever takes it as it stands
// (no restart, no accept of a failed unit); it is rebuilt, or its unit stays
// FAILED when nothing can rebuild it.
#pragma once

#include "kernel/types.h"
#include "ris/ris_image.h"

// The configuration's device table names this drive's serial number at its
// position (true when the table names none: nothing to tell by).
bool drive_is_positions_own(u32 drive);

// Marks the drive in the unit as holding none of its data.
void mark_holds_no_unit_data(logical_data* unit, u32 drive);

// Insertions at run time: the device table takes the inserted drive before
// it is judged, so whether it is the position's own drive is noted first.
void note_inserted_drive(u32 drive);
// Whether the drive noted at its insertion was not the position's own; the
// note is taken.
bool take_inserted_stranger(u32 drive);
// A start forgets the insertions of the life before.
void forget_inserted_drives(void);
