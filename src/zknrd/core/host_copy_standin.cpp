// Stand-in until the DMA/XOR engine is built: copies between controller
// memory and host memory reached by DMA, single or multicast, move nothing
// and report an error.
#include "core/host_copy.h"

u32 host_copy_by_engine(logical_request*, u64, u32, u32, u32, dma_completion_record*) { return 1; }
u32 MEM_SGHostMulticast(logical_request*, u64, u64, u32, u32, u32, dma_completion_record*) { return 1; }
