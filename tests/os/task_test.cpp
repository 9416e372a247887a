// The task layer without a machine: waking tasks, task creation short of
// memory, the host's waits for start-up, and the stop of a task that never
// ends.
#include <atomic>
#include <thread>

#include "kernel/completion.h"
#include "project_marlow/start.h"
#include "support/eventually.h"
#include "support/firmware_unit.h"
#include "tasks/task.h"
#include "zkplat/threads.h"

namespace {

using zktest::FirmwareUnitTest;

class Tasks : public FirmwareUnitTest {};

// Only a task's own id wakes anything: an id of 7 or more is no task.
TEST_F(Tasks, WakingAnIdBeyondTheTasksDoesNothing) {
  start_kernel(200);
  u32 n;
  char buf[24];
  for (u32 i = 0; i < OS_MAX_MAILBOXES; ++i) ASSERT_EQ(OS_queue_create(&n, "box", 4, buf, sizeof buf), OS_SUCCESS);
  num_tasks = OS_MAX_TASKS;
  for (u32 r = 0; r < OS_MAX_TASKS; ++r) mailbox[r] = r;
  for (u32 id : {7u, 8u, 16u, 255u, 0xFFFFFFFFu}) wake_suspended_task(id);
  for (u32 i = 0; i < OS_MAX_MAILBOXES; ++i) EXPECT_FALSE(completion_done(&OS_thread_mailbox[i])) << i;
  wake_suspended_task(6);
  for (u32 i = 0; i < OS_MAX_MAILBOXES; ++i) EXPECT_EQ(completion_done(&OS_thread_mailbox[i]), i == 6) << i;
}

// Start-up takes each task's message buffer without waiting: with general
// memory gone, task creation stops start-up with its lockup instead of
// waiting for memory that nobody will free.
TEST_F(Tasks, CreationWithoutMemoryForAMessageBufferLocksUp) {
  start_kernel(200);
  static void* held[OS_POOL_BLOCKS];
  u32 taken = 0;
  while (taken < OS_POOL_BLOCKS && OS_byte_allocate(&System_Memory, &held[taken], 100) == 0) ++taken;
  EXPECT_EQ(lockup_of([] { Task_Init_Marlow(); }), static_cast<u32>(LU_THREAD_UNAVAILABLE));
  EXPECT_TRUE(klog_has("Task Init Failed 4"));
  EXPECT_TRUE(klog_has("LOCKUP: function=Task_Init_Marlow, file=tasks/task, line=130"));
}

// The host's waits for start-up look at their flag once a second and give
// up after 60 seconds, saying so at 20 and at 60.
TEST_F(Tasks, StartUpWaitsGiveUpAfterSixtySeconds) {
  start_kernel(1e-6);  // firmware time moves only when the test moves it
  struct Wait {
    const char* name;
    void (*wait)();
  };
  for (Wait w : {Wait{"wait_for_cv_start", wait_for_cv_start}, Wait{"wait_for_cv_init", wait_for_cv_init}}) {
    SCOPED_TRACE(w.name);
    std::atomic<task_struct*> waiter{nullptr};
    std::atomic<bool> done{false};
    std::thread t([&] {
      waiter = &zkplat::Threads::self().ts;
      w.wait();
      done = true;
    });
    while (!waiter) std::this_thread::yield();
    long ticks = zktest::run_sleeper(*kernel_, waiter, [&] { return done.load(); }, 10000);
    t.join();
    EXPECT_EQ(ticks, 6000);  // 60 sleeps of a second
    std::string name = w.name;
    EXPECT_EQ(klog_count("zknrd:  " + name + " taking more than 20 sec."), 1u);
    EXPECT_TRUE(klog_has(name + ": i= 0."));
    EXPECT_TRUE(klog_has("zknrd:  " + name + " took more than 60 sec."));
  }
  // A flag already set: no wait at all.
  startup_complete = 1;
  unsigned long before = jiffies;
  wait_for_cv_init();
  EXPECT_EQ(static_cast<unsigned long>(jiffies), before);
  EXPECT_TRUE(klog_has("wait_for_cv_init: i= 60."));
}

completion g_never;

// The stop waits for the tasks, then leaves a task that never ends with the
// memory it may still use; the tasks that saw the stop end.
TEST_F(Tasks, ATaskThatNeverEndsKeepsItsMemory) {
  start_kernel(1000);
  init_completion(&g_never);
  run_task(TASK_PAL_EVENT, [] { wait_for_completion(&g_never); });
  run_task(TASK_ERROR, [] {
    while (!thread_exit()) OS_sleep(1);
  });
  void* block = __mem_alloc(MEM_POOL_LPRAM, 0, 100);
  ASSERT_NE(block, nullptr);
  u32 live = dmo_count;
  free_os_resources();
  EXPECT_TRUE(klog_has("Exiting thread... thread ID = 0x1"));
  EXPECT_TRUE(klog_has("free_os_resources: 1 threads did not stop, their memory is left alone"));
  EXPECT_FALSE(klog_has("free_os_resources: Freeing dynamic memory"));
  EXPECT_EQ(dmo_count, live);
  EXPECT_EQ(byte_pool_created, 1u);
  memset(block, 0x5A, 100);  // still the task's to use
}

}  // namespace
