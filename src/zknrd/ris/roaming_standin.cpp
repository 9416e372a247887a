// Stand-in until box roaming is built (boxes that moved, were replaced or
// went missing, and the box table's rewrite after the load): each drive
// stays at its own position and the box table stays as loaded.
#include "ris/roaming.h"

#include "ris/ris_load.h"

void HandleMissingBox(drive_ris_data*) {}

void GetDriveMoveMapFromBoxMvmnt(drive_ris_data* records) {
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) records[d].box_move_position = static_cast<u8>(d);
}

u32 UpdateBoxMove(void) { return 0; }
