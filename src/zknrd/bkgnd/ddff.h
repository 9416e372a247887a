// The deferred drive-firmware records as the host's wellness command sees
// them.
#pragma once

#include "kernel/types.h"

// Writes the current date and time into the records of the drives that
// wait for it.
void ddff_update_time(void);
// Times ddff_update_time was called (the stand-in's count, for tests).
extern u32 standin_ddff_time_updates;
