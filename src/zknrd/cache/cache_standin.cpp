// Stand-in until the write cache is built: nothing is ever dirty.
#include "cache/cache.h"
#include "os/os.h"
#include "tasks/task.h"

cache_state cache;

void Flush_Task(u32) {
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&cache.flush_events, EVENT_SLOT_WRITE_CACHE_SPACE, 0, &actual, 0);
}

int cease_cache_activity(u32) { return 1; }
u32 DirtyQLength(void) { return 0; }
