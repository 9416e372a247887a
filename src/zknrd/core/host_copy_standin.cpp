// Stand-in until host copies are built: nothing is copied and every copy
// reports an error.
#include "core/host_copy.h"

u32 MEM_SGHostCopy(logical_request*, u64, u32, u32, u32, dma_completion_record*) { return 1; }
u32 MEM_SGHostMulticast(logical_request*, u64, u64, u32, u32, u32, dma_completion_record*) { return 1; }
