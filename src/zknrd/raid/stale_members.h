// Which drives of a unit missed writes the unit took: a member that failed
// or was being rebuilt while another copy (or the parity) served its
// position. The mark is kept in the unit's record, so it lasts through a
// failure of the unit and a restart: when the unit has failed and its
// drives come back, a drive that held current data when the unit failed is
// taken back as it stands, and a marked one is rebuilt from it, never taken
// as current. Records written before the mark existed carry none.
#pragma once

#include "ris/ris_image.h"

bool stale_member(const logical_data* unit, u32 drive);

// Marks every member and serving spare of a unit that takes writes: marked
// when it is not OK, cleared when it is.
void note_stale_members(logical_data* unit);
