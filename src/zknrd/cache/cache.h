// The write cache's state as the runtime uses it.
#pragma once

#include "kernel/types.h"

// Stand-in record until the write cache is built.
struct cache_state {
  u32 flush_events;          // the FLUSH task's event-group number
  u8 flush_hold;             // 1: the FLUSH task flushes nothing
  u8 enabled;
  u32 flush_requests_pending;
};
extern cache_state cache;

void Flush_Task(u32 input);
// Non-zero when caching has stopped and flushes have drained.
int cease_cache_activity(u32 mode);
u32 DirtyQLength(void);
