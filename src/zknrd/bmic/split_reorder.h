// Rearranging existing units without touching their data: SPLIT_RESYNC
// (0x5E) splits a mirrored unit in two and joins such halves again;
// REORDER_UNITS (0x56) renumbers the units. PARSE task.
#pragma once

#include "kernel/types.h"

struct logical_request;

// REORDER_UNITS' buffer: byte i (0-31) the old unit that becomes unit i; a
// 16-bit offset at 32 and count at 34 of an optional list of 16-bit old
// unit numbers elsewhere in the host's data.
constexpr u32 REORDER_BUFFER_SIZE = 40;
constexpr u32 REORDER_LIST_OFFSET = 32;
constexpr u32 REORDER_LIST_COUNT = 34;

u32 bmic_split_or_resync_mirrored_volumes(logical_request* request);
u32 bmic_reorder_logical_volumes(logical_request* request);
