// Stand-in until the completion path is built: the task only waits.
#include "tasks/complete_task.h"

#include "os/os.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

void Complete_Task(u32) {
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0, &actual, 0);
}
