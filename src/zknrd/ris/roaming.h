// Roaming at load: drives, boxes and whole arrays that moved between power
// cycles, and the reassignment of spares that no longer fit. Called only by
// load_config, in the PARSE task, on the image just installed.
#pragma once

#include "kernel/types.h"

struct drive_ris_data;

void HandleMissingBox(drive_ris_data* records);
// Fills each record's box-move position.
void GetDriveMoveMapFromBoxMvmnt(drive_ris_data* records);
// Moves a drive's place in the image from its old position to its new one; 1.
u32 MoveDrive(u32 old_position, u32 new_position, drive_ris_data* records);
// Merges the array a non-voting drive's copy carries; 1 when the image changed.
u32 MoveArray(u32 drive, drive_ris_data* records);
// Gives units other spares where theirs no longer fit; 1 when the image changed.
u32 MoveSpares(drive_ris_data* records);
// Checks the moves and frees the roaming data; 1 when the configuration was dropped.
u32 MoveCleanup(void);
// Brings the box table in line after the load; 1 when it changed.
u32 UpdateBoxMove(void);
