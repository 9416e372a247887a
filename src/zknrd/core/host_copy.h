// Moving data between a logical request's host buffers and controller
// memory.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct dma_completion_record;

// Copy flags: bit 0 to the host (else from it), bit 1 by the processor,
// bit 2 asynchronously against the caller's status record (its count is
// raised by one for every engine move, and the caller's DMA callback runs
// when it returns to 0; a move the engine refuses counts itself down at
// once with the record's error bit), bit 3 without the bridge's transfer
// attribute.
// A synchronous engine copy gives the global lock back while it waits.
// Copies `bytes` between controller memory at `address` and the host's list
// from `offset` on; error bits of a synchronous copy, else 0. A copy that
// needs more than the list holds copies what fits and reports an error.
u32 MEM_SGHostCopy(logical_request* request, u64 address, u32 bytes, u32 offset, u32 flags,
                   dma_completion_record* status);
u32 MEM_SGHostMulticast(logical_request* request, u64 address1, u64 address2, u32 bytes, u32 offset, u32 flags,
                        dma_completion_record* status);
// The part of MEM_SGHostCopy for requests whose host memory is reached by
// the DMA/XOR engine.
u32 host_copy_by_engine(logical_request* request, u64 address, u32 bytes, u32 offset, u32 flags,
                        dma_completion_record* status);
// Low-precision timer counts spent waiting for synchronous engine copies
// while performance statistics run.
extern u32 host_copy_wait_ticks;
