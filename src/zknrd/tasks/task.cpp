// The task table, task creation, and suspending and waking tasks.
#include "tasks/task.h"

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "cache/cache.h"
#include "kernel/printk.h"
#include "pal/pal.h"
#include "parse/error_task.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"

// Gives each table row a mailbox queue and a thread, and lets tasks sleep on and be woken through
// those mailboxes. One number ties it together: a row's index is also the index of its thread in
// `task` and of its queue in `mailbox`. Task_Init_Marlow has to run first, since the range checks
// of sleeping and waking compare against the num_tasks it sets.
u32 mailbox[OS_MAX_TASKS];
// Set by the PARSE task after disk discovery, just before it enables global interrupts.
u8 parse_ready_to_accept_cmd;
u8 startup_complete;

// Rows in task-id order; the event groups only receive their numbers.
task_table_row Table[OS_MAX_TASKS] = {
    {"PAL_EVENT", PAL_Event_Task, 16384, 2, 2, {0, 0}, 0, TASK_PAL_EVENT, &PALMgr_Events},
    {"ERROR", Error_Task, 16384, 3, 3, {0, 0}, 1, TASK_ERROR, &Recover_Events},
    {"PARSE", Parse_Task, 16384, 4, 4, {1, 1}, 1, TASK_PARSE, &IoPathVars.parse_events},
    {"CMPLT", Complete_Task, 16384, 4, 4, {1, 1}, 1, TASK_CMPLT, &IoPathVars.complete_events},
    {"FLUSH", Flush_Task, 16384, 6, 6, {0, 0}, 1, TASK_FLUSH, &cache.flush_events},
    {"BKGND", Bkgnd_Disk_Task, 16384, 6, 4, {0, 1}, 0, TASK_BKGND, nullptr},
    {"IDLE", Idle_Task, 16384, 8, 8, {0, 0}, 0, TASK_IDLE, &Bkgnd_Events},
};

static constexpr const char* kTaskFile = "tasks/task";

int Task_Init_Marlow(void) {
  num_tasks = OS_MAX_TASKS;
  // Event groups come before all threads, so no task can wait on a group that does not exist yet.
  // BKGND has none and is skipped.
  for (u32 r = 0; r < OS_MAX_TASKS; ++r) {
    if (!Table[r].event_group) continue;
    if (OS_event_flags_create(Table[r].event_group, Table[r].name) != OS_SUCCESS) {
      UART_Print("OS_event_flags_create Failed \n");
      lockup_at(__func__, kTaskFile, 108, LU_THREAD_UNAVAILABLE, 0);
    }
  }
  for (u32 r = 0; r < OS_MAX_TASKS; ++r) {
    const task_table_row& row = Table[r];
    // A row out of order would give a task another row's mailbox, because current_task_id derives
    // the id from the thread's position.
    if (row.task_id != r) {
      UART_Print("Task Init Failed 1\n");
      lockup_at(__func__, kTaskFile, 122, LU_THREAD_OUT_OF_ORDER, 0);
    }
    // Without waiting, like the rest of start-up: memory short at this
    // point is a start-up failure, not something to wait out.
    void* buffer = __mem_alloc(MEM_POOL_LPRAM, 0, 24);
    if (!buffer) {
      UART_Print("Task Init Failed 4\n");
      lockup_at(__func__, kTaskFile, 130, LU_THREAD_UNAVAILABLE, 0);
    }
    if (OS_queue_create(&mailbox[r], row.name, 4, buffer, 24) != OS_SUCCESS) {
      UART_Print("Task Init Failed 5\n");
      lockup_at(__func__, kTaskFile, 137, LU_THREAD_UNAVAILABLE, 0);
    }
    int rc = OS_thread_create(&task[r], row.name, row.entry, 0, nullptr, row.stack_size, row.priority, row.priority,
                              0, row.auto_start);
    if (rc != OS_SUCCESS) {
      UART_Print("Task 0x%x Init Failed 3 0x%x\n", r, rc);
      lockup_at(__func__, kTaskFile, 162, LU_THREAD_UNAVAILABLE, 0);
    }
  }
  return 0;
}

u32 current_task_id(void) {
  OS_thread* t = OS_thread_identify();
  if (!t) return 0xFFFFFFFFu;
  // Pointer difference in elements: &task[2] gives 2, the PARSE task.
  return static_cast<u32>(t - task);
}

OS_thread* current_thread(void) { return OS_thread_identify(); }

void suspend_until_complete(void) {
  u32 id = current_task_id();
  if (id >= num_tasks) lockup_at(__func__, kTaskFile, 394, LU_NU_INVALID_TASK_ID, 0);
  // The message carries no data; its arrival is the wake.
  if (OS_queue_receive(mailbox[id], nullptr, OS_WAIT_FOREVER) != OS_SUCCESS)
    lockup_at(__func__, kTaskFile, 402, LU_QUEUE_RECEIVE_FAILED, 0);
}

u32 tasks_told_to_stop(void) { return __atomic_load_n(&threads_should_stop, __ATOMIC_SEQ_CST) != 0 ? 1 : 0; }

u32 wait_for_own_requests(const u32* pending) {
  // Status 0 means the caller holds the global lock. It is given up for the sleep and retaken
  // before `*pending` is read.
  bool held = OS_interrupt_status_get() == 0;
  if (held) OS_int_global_enable();
  suspend_until_complete();
  if (held) OS_int_global_disable();
  // After a stop, a count of 2 returns 1 and a count of 0 returns 0. Without a stop the result is
  // 0 whatever the count, as this sleeps only once.
  return tasks_told_to_stop() && __atomic_load_n(pending, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

void wake_suspended_task(u32 id) {
  if (id >= num_tasks) return;
  // Only a table task that holds the lock opens it around the send, so state it guards may change
  // across this call.
  bool release = current_task_id() < num_tasks && !OS_interrupt_status_get();
  if (release) OS_int_global_enable();
  int rc = OS_queue_send(mailbox[id], nullptr, 0);
  if (release) OS_int_global_disable();
  if (rc != OS_SUCCESS) lockup_at(__func__, kTaskFile, 436, LU_QUEUE_SEND_FAILED, 0);
}

// Ends nothing itself: on 1 the task's entry function must return.
u8 thread_exit(void) {
  if (!tasks_told_to_stop()) return 0;
  printk("Exiting thread... thread ID = 0x%x\n", current_task_id());
  return 1;
}
