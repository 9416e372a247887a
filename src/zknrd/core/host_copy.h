// Moving data between a logical request's host buffers and controller
// memory.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct dma_completion_record;

// Error bits of a synchronous copy, else 0.
u32 MEM_SGHostCopy(logical_request* request, u64 address, u32 bytes, u32 offset, u32 flags,
                   dma_completion_record* status);
u32 MEM_SGHostMulticast(logical_request* request, u64 address1, u64 address2, u32 bytes, u32 offset, u32 flags,
                        dma_completion_record* status);
