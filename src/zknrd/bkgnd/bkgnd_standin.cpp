// Stand-in until background activities are built: BKGND only acknowledges a
// pause, IDLE only waits.
#include "bkgnd/bkgnd.h"
#include "os/os.h"
#include "tasks/task.h"

u32 Bkgnd_Events;
u8 host_background_pause;
u8 host_background_paused;

void Bkgnd_Disk_Task(u32) {
  while (!thread_exit()) {
    if (host_background_pause) host_background_paused = 1;
    OS_sleep(100);
  }
}

void Idle_Task(u32) {
  u32 actual;
  while (!thread_exit()) OS_event_flags_get(&Bkgnd_Events, EVENT_SLOT_IDLE, 0, &actual, 50);
}

void start_bkgnd_disk_task(void) { OS_thread_resume(&task[TASK_BKGND]); }
