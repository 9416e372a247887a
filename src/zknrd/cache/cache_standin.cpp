// Stand-in until the write cache is built: nothing is ever dirty or cached;
// a host request handed to it is not taken (unless a test sets the answer),
// its completions do nothing, and its start after discovery has nothing to
// restart.
#include "cache/cache.h"

#include "os/os.h"
#include "resource/logical_request.h"
#include "tasks/task.h"

cache_state cache;
u8 fbwc_flash_data[FBWC_FLASH_DATA_SIZE];
u8 standin_cache_result;
logical_request* standin_cache_companion;
u32 standin_cache_requests;

void Flush_Task(u32) {
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&cache.flush_events, EVENT_SLOT_WRITE_CACHE_SPACE, 0, &actual, 0);
}

int cease_cache_activity(u32) { return 1; }
u32 DirtyQLength(void) { return 0; }

u8 cache_process_host_request(logical_request* request, logical_data*) {
  __atomic_add_fetch(&standin_cache_requests, 1, __ATOMIC_SEQ_CST);
  if (standin_cache_result & CACHE_RESULT_COMPANION) request->cache_companion = standin_cache_companion;
  return standin_cache_result;
}

void invalidate_cache(void) {}
void dispatch_flush_retries(void) {}
void dispatch_cache_retries(void) { cache.retries_ready = 0; }
void flush_request_complete(logical_request*) {}
void read_fill_complete(logical_request*) {}
void cache_write_through_complete(logical_request*) {}
void cache_dma_complete(logical_request*) {}
void turn_batteries_off_if_cache_empty(void) {}
void handle_artificial_failure(struct physical_request*) {}
void cache_init(u32) {}
