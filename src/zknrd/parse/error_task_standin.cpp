// Stand-in until drive error recovery is built: the task only waits.
#include "os/os.h"
#include "parse/error_task.h"
#include "tasks/task.h"

u32 Recover_Events;
void error_handling_init(void) {}

void Error_Task(u32) {
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&Recover_Events, EVENT_SLOT_ERROR, 0, &actual, 0);
}
