// The seven firmware tasks, their table, waking and suspending them, and the
// start and stop flags the host driver polls.
#pragma once

#include "kernel/types.h"
#include "os/os.h"

enum task_id : u32 {
  TASK_PAL_EVENT = 0,
  TASK_ERROR = 1,
  TASK_PARSE = 2,
  TASK_CMPLT = 3,
  TASK_FLUSH = 4,
  TASK_BKGND = 5,
  TASK_IDLE = 6,
};

struct task_table_row {
  const char* name;
  void (*entry)(u32);
  u32 stack_size;
  u32 priority;
  u32 second_priority;
  u32 flags[2];
  u32 auto_start;
  u32 task_id;
  u32* event_group;
};

extern task_table_row Table[OS_MAX_TASKS];
extern u32 mailbox[OS_MAX_TASKS];

extern u8 parse_ready_to_accept_cmd;
extern u8 startup_complete;

int Task_Init_Marlow(void);
u32 current_task_id(void);
OS_thread* current_thread(void);
void suspend_until_complete(void);
// 1 once the tasks have been told to stop (OS_thread_stop).
u32 tasks_told_to_stop(void);
// Suspends the calling task until its requests complete, giving the global
// lock back meanwhile when the caller holds it. The stop wakes every waiting
// task as well: the result is 1 when it is the stop that woke the caller
// while `*pending` (its count of requests still out) is not 0. Those
// requests are still the adapter's or the ERROR task's: the caller neither
// reads, prepares, sends again nor frees them, their logical request or
// their transfer buffers.
u32 wait_for_own_requests(const u32* pending);
void wake_suspended_task(u32 task_id);
u8 thread_exit(void);
