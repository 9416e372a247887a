// Busy waits and the firmware's global lock: a thread that holds the lock
// and spins must finish even while a timer callback waits for the lock (and
// so keeps the timer thread from firing anything else).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/completion.h"
#include "kernel/sched.h"
#include "kernel/timer.h"
#include "os/os.h"
#include "zkplat/kernel.h"

namespace {

struct Scene {
  std::atomic<bool> sleeper_armed{false}, sleeper_done{false};
  std::atomic<bool> callback_entered{false}, callback_done{false};
  std::atomic<bool> task_done{false};
  unsigned long slept = 0;
  timer_list timer;
};
Scene* g_scene;

int sleeper(void*) {
  unsigned long before = jiffies;
  g_scene->sleeper_armed = true;
  msleep(50);  // due before the stall below ends, so the clock is held there
  g_scene->slept = static_cast<unsigned long>(jiffies) - before;
  g_scene->sleeper_done = true;
  return 0;
}

void wants_the_lock(unsigned long) {
  g_scene->callback_entered = true;
  OS_int_global_disable();
  OS_int_global_enable();
  g_scene->callback_done = true;
}

int lock_holder(void*) {
  while (!g_scene->sleeper_armed) cpu_relax();
  OS_int_global_disable();
  mod_timer(&g_scene->timer, jiffies + 1);
  // A short stall passes the timer's deadline: the timer thread enters the
  // callback, which then waits for the lock this thread holds.
  OS_StallExecution(20000);
  while (!g_scene->callback_entered) cpu_relax();
  OS_StallExecution(100000);
  OS_int_global_enable();
  g_scene->task_done = true;
  return 0;
}

// Waits in real time: while the two threads are stuck, firmware time stands
// still and cannot bound the wait. The bound only keeps a failure from
// hanging the run.
bool all_finished(const Scene& s) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    if (s.task_done && s.callback_done && s.sleeper_done) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(BusyWait, AStallUnderTheGlobalLockEndsWhileATimerCallbackWaitsForTheLock) {
  zkplat::KernelConfig c;
  c.scale = 10;
  auto k = std::make_unique<zkplat::Kernel>(c);
  Scene s;
  g_scene = &s;
  setup_timer(&s.timer, wants_the_lock, 0);
  wake_up_process(kthread_create(sleeper, nullptr, "sleeper"));
  wake_up_process(kthread_create(lock_holder, nullptr, "holder"));
  bool finished = all_finished(s);
  if (!finished) {
    static_cast<void>(k.release());  // its threads are stuck for good
    FAIL() << "task " << s.task_done << " callback " << s.callback_done << " sleeper " << s.sleeper_done;
  }
  // No tick was lost on the way: the sleeper slept its whole time.
  EXPECT_GE(s.slept, 5u);
}

}  // namespace
