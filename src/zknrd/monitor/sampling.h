// Periodic sampling by the management processor, as the sampling set-up
// command (ORLIN_INIT) sees it.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Takes the section mask the host asked for and says in the CISS
// configuration table (word at 112) whether sampling is set up.
void periodic_sampling_configure(u32 mask, logical_request* request);
// The mask the last set-up asked for (the stand-in keeps it).
extern u32 periodic_sampling_mask;
