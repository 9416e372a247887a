// Stand-in until dispatch is built: after Init_Task the task takes the
// place of configuration restore and discovery (there is nothing to find),
// starts PAL_EVENT and BKGND, accepts commands, and then only waits.
#include "tasks/parse_task.h"

#include "bkgnd/bkgnd.h"
#include "os/os.h"
#include "pal/pal.h"
#include "project_marlow/start.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

void Parse_Task(u32) {
  Init_Task();
  OS_thread_resume(&task[TASK_PAL_EVENT]);
  if (PAL_phy_enable()) start_bkgnd_disk_task();
  parse_ready_to_accept_cmd = 1;
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&IoPathVars.parse_events, EVENT_SLOT_PARSE, 0, &actual, 0);
}
