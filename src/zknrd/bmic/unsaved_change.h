// Controller commands whose change the host cannot see from the state it
// reads back, or cannot take back: REORDER_UNITS (units renumbered under
// the host's LUNs), SPLIT_RESYNC (a resync rebuilds over the other half),
// ERASE (the erase runs in the background) and the expand form of
// SET_CONFIG (the expand runs in the background). Such a command is never
// answered as refused after it has acted: it is refused before it acts
// while its change could not be saved, and once it has acted it is
// answered as done, its save made as soon as the drives can be reached.
// Every other change (a volume created or deleted, a spare, a failed drive)
// is kept when its save gives up, and answered as done with words that say
// its save waits for the drives.
#pragma once

#include "kernel/types.h"

struct logical_request;

// True, with status 0x10 and the console line "<what> refused: the
// configuration cannot be saved while D%03u cannot be reached", when a
// configuration save could not reach its drives now.
bool bmic_refuse_unsaveable_change(logical_request* request, const char* what);

// For the dispatcher, when the command's save gave up after the command
// acted: the change stands and is saved once the drives can be reached, and
// the command is answered as done with the console line "<command> done:
// the configuration is saved once its drives can be reached". A change the
// host sees in what it reads back (a volume created or deleted, a spare, a
// failed drive, an accepted state, a parameter) is not answered as a medium
// error, which would tell the host it failed while it stands. The monitoring
// data's save and refresh, which ask for the save itself, are not answered
// so (false).
bool bmic_change_saved_later(const logical_request* request);
