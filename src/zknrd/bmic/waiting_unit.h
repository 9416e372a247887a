// A unit the start left waiting for members that are not there
// (LOOSE_CABLE): nothing is written to it while it waits, and the next start
// with its drives takes them back as they are. A configuration saved while it
// waits names those members failed and out of date, and the unit failed for
// good. So every command that would save the configuration, or let the
// firmware save it, is refused while such a unit waits, except the host's
// acceptance of that unit's own state. A unit the start holds as a wrong
// replacement waits the same way. (Defined with the set-configuration
// command, the first to refuse so.)
#pragma once

#include "kernel/types.h"

struct logical_request;

// The lowest unit, other than `except`, that waits for its missing drives,
// or that the start holds as a wrong replacement until the host accepts;
// MAX_LOGICAL_UNITS (64) when none does.
u32 unit_waiting_for_its_drives(u32 except);

// True, with status 0x10 and the console line "<what> refused: U%02u waits
// for its missing drives (bring them back, or accept its state)", when a
// unit other than `except` waits for its drives.
bool bmic_refuse_while_unit_waits(logical_request* request, const char* what, u32 except);
