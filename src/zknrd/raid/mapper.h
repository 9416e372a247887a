// The mappers' entry points that the dispatcher calls besides the raid_api
// rows, and what their stand-in records for tests.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;

// Maps a read or write of a direct (concatenated) unit.
u32 direct_mapper(logical_request* request, logical_data* unit);

// What the mapper stand-ins record, and the status a mapped request
// completes with (4 by default). standin_mapper_hook runs with each mapped
// request before it completes (tests fill read data).
extern u32 standin_mapped_count;
extern logical_request* standin_last_mapped;
extern u64 standin_last_mapped_block;
extern u32 standin_last_mapped_type;
extern u8 standin_mapper_status;
extern void (*standin_mapper_hook)(logical_request*);
