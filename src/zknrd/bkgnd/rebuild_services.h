// What the rebuild activity and the media-error log tell the drive side of
// the RAID engine.
#pragma once

#include "kernel/types.h"

struct physical_request;

// A rebuild runs, and the unit it rebuilds.
extern u8 rebuild_running;
u32 rebuild_unit(void);
// 0 when the request is a READ(10)/(16) wholly below the rebuild's progress
// on that drive of the unit being rebuilt; 1 otherwise.
u32 reading_from_rebuilt_blocks(physical_request* request, u32 drive);
// Non-zero when the request's blocks are known unreadable and it was
// completed with the recorded error instead of being sent.
u32 short_circuit_ure(physical_request* request);
