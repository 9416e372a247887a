// Stand-in until the completion path is built: the task only frees the
// pool-0 blocks handed to it.
#include "tasks/complete_task.h"

#include "os/os.h"
#include "resource/mem.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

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

static void free_deferred_lpram(void) {
  void* list;
  {
    OS_global_lock_guard g;
    list = IoPathVars.deferred_free_lpram_head;
    IoPathVars.deferred_free_lpram_head = nullptr;
    IoPathVars.complete_wake = 0;
  }
  while (list) {
    void* next = *static_cast<void**>(list);
    __mem_free(MEM_POOL_LPRAM, list);
    list = next;
  }
}

void Complete_Task(u32) {
  u32 actual;
  while (!thread_exit()) {
    OS_event_flags_get(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0, &actual, 0);
    free_deferred_lpram();
  }
}
