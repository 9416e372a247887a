// Taking the host driver down: remove and shutdown of the controller, the
// cache module's callbacks, the one-time write-cache flush, and the refused
// suspend and resume. The entry points themselves are declared with the
// driver (zk_nrd/zknrd.h).
#pragma once

#include "kernel/types.h"

struct ctlr_info;

// All 0 at load.
extern u32 cache_flushed;                          // the write cache was flushed, or no flush is possible any more
extern u32 zknrd_remove_one_calls_cache_shutdown;  // the controller's remove releases the cache module
extern u32 did_shutdown;                           // the cache module was released

// Sends the controller's cache-flush command and waits for it.
void zknrd_flush_cache(ctlr_info* h);
