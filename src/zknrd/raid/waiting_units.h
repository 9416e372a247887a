// Units that lose a member while another unit waits for its drives.
//
// While a unit waits (members missing or wrongly replaced at load), the
// configuration is neither saved nor are unit states recomputed until the
// host accepts. A member lost meanwhile by another unit cannot be recorded
// on the drives: a write that missed it would be served as current from the
// returning drive at the next start. So such a unit, when it has lost more
// than it can bear, fails now; when it still stands, it serves reads from
// the members it has and refuses writes until the state is accepted (and
// the loss can be saved).
#pragma once

#include "kernel/types.h"

struct logical_data;

// The drive just failed in the units of the bitmap (those holding it in
// their list or replacement map); called after the drive is marked failed
// in them.
void note_member_lost_while_units_wait(u32 drive, u64 units);

// The unit lost a member since its state was last saved and the loss
// cannot be saved yet: a write must reach every member or fail.
bool unit_loss_unrecorded(u32 unit);

// While drive I/O is held by hand (driver_disabled) no configuration save
// reaches the drives: a member lost meanwhile is not on the others' copies,
// and should they fail too before the hold ends, every member comes back at
// the next start as current. A write to such a member is then not carried
// by the redundancy: it fails, and the cache keeps its lines (they are
// written, or recorded at the stop for the next start, once they can be).
bool member_loss_save_held(void);
