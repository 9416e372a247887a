// Stand-in until the allocation log, the console's break check and the
// completion path are built: nothing is logged, no listing is ever broken
// off, and deferred pool-0 blocks are queued for the CMPLT task (which frees
// them once it is built).
#include "os/os.h"
#include "resource/mem_hooks.h"
#include "tasks/io_path.h"

u8 malloc_log_enabled;

void log_malloc(u32, u32, u32, u32, void*) {}

int cli_check_break_requested(void) { return 0; }

void queue_free_lpram(void* block) {
  if (!block) return;
  OS_global_lock_guard g;
  bool was_empty = IoPathVars.deferred_free_lpram_head == nullptr;
  *static_cast<void**>(block) = IoPathVars.deferred_free_lpram_head;
  IoPathVars.deferred_free_lpram_head = block;
  if (was_empty && !IoPathVars.complete_wake) {
    IoPathVars.complete_wake = 1;
    OS_event_flags_set(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0);
  }
}
