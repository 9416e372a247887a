// Stand-in until roaming (drive, box and array moves) and spare reassignment
// at load are built: nothing moves, each drive stays at its own position and
// the box table stays as loaded.
#include "ris/roaming.h"

#include "ris/ris_load.h"

void HandleMissingBox(drive_ris_data*) {}

void GetDriveMoveMapFromBoxMvmnt(drive_ris_data* records) {
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) records[d].box_move_position = static_cast<u8>(d);
}

u32 MoveDrive(u32, u32, drive_ris_data*) { return 0; }
u32 MoveArray(u32, drive_ris_data*) { return 0; }
u32 MoveSpares(drive_ris_data*) { return 0; }
u32 MoveCleanup(void) { return 0; }

u32 UpdateBoxMove(void) { return 0; }
