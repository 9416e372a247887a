// Completions, semaphores, spinlocks and wait queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel/atomic.h"
#include "kernel/completion.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/semaphore.h"
#include "kernel/spinlock.h"
#include "kernel/timer.h"
#include "kernel/wait.h"
#include "zkplat/kernel.h"

namespace {

// Checks completions, locks, semaphores, wait queues and fatal stops, mostly between simulated
// kernel threads. The configuration built here speeds up simulated time, which keeps timeouts
// short in real time. A thread function receives a struct holding both the data and the completion
// or queue used to coordinate; kthread_create only prepares the thread, and wake_up_process starts
// it. Tests wait for a thread's signal before reading plain fields it wrote.
zkplat::KernelConfig fast() {
  zkplat::KernelConfig c;
  c.scale = 1000;
  return c;
}

TEST(Completion, CountsEveryCompleteEvenBeforeTheWait) {
  zkplat::Kernel k(fast());
  completion c;
  init_completion(&c);
  complete(&c);
  complete(&c);
  // The wait returns the time left, so anything above 0 means that it was satisfied and 0 that it
  // ran out.
  EXPECT_GT(wait_for_completion_timeout(&c, 10), 0u);
  EXPECT_GT(wait_for_completion_timeout(&c, 10), 0u);
  EXPECT_EQ(wait_for_completion_timeout(&c, 10), 0u);  // the third wait times out
  EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 1), 0);
}

// rounds needs no lock: the thread changes it only between taking go and signalling back, while
// the test waits on back.
struct Pair {
  completion go, back;
  int rounds = 0;
};

int ping(void* arg) {
  auto* p = static_cast<Pair*>(arg);
  // The count must match the loop in the test, or one side would wait for good.
  for (int i = 0; i < 100; ++i) {
    wait_for_completion(&p->go);
    ++p->rounds;
    complete(&p->back);
  }
  return 0;
}

TEST(Completion, HandsControlBackAndForthBetweenThreads) {
  zkplat::Kernel k(fast());
  Pair p;
  init_completion(&p.go);
  init_completion(&p.back);
  wake_up_process(kthread_create(ping, &p, "ping"));
  for (int i = 0; i < 100; ++i) {
    complete(&p.go);
    wait_for_completion(&p.back);
  }
  EXPECT_EQ(p.rounds, 100);
}

// left counts the adders still running; the one that brings it to 0 signals done.
struct Counter {
  spinlock_t lock;
  long value = 0;
  atomic_t left;
  completion done;
};

int adder(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  for (int i = 0; i < 20000; ++i) {
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // Reading and writing in separate steps means that two threads inside the lock at once would
    // lose an addition.
    long v = c->value;
    c->value = v + 1;
    spin_unlock_irqrestore(&c->lock, flags);
  }
  if (atomic_dec_and_test(&c->left)) complete(&c->done);
  return 0;
}

TEST(Spinlock, ExcludesAcrossThreads) {
  zkplat::Kernel k(fast());
  Counter c;
  spin_lock_init(&c.lock);
  atomic_set(&c.left, 4);
  init_completion(&c.done);
  for (int i = 0; i < 4; ++i) wake_up_process(kthread_create(adder, &c, "adder%d", i));
  wait_for_completion(&c.done);
  // Four threads with 20,000 additions each make 80,000, and any lost update lowers the total.
  EXPECT_EQ(c.value, 80000);
  EXPECT_EQ(spin_trylock(&c.lock), 1);
  // The lock does not nest: a second try fails even on the thread that holds it.
  EXPECT_EQ(spin_trylock(&c.lock), 0);
  spin_unlock(&c.lock);
}

struct Sleeper {
  completion c;
  // Atomic because the test reads it while the thread may be setting it.
  std::atomic<bool> woke{false};
};

int sleeper(void* arg) {
  auto* s = static_cast<Sleeper*>(arg);
  wait_for_completion(&s->c);
  s->woke = true;
  return 0;
}

// A thread holding a spinlock cannot be pre-empted: the thread it wakes
// meanwhile runs once the lock goes, and counts as runnable (keeps
// firmware time still) from the wake itself.
TEST(Spinlock, AWakeMadeWhileHoldingALockReachesItsThreadWhenTheLockGoes) {
  zkplat::Kernel k;
  Sleeper s;
  init_completion(&s.c);
  task_struct* t = kthread_create(sleeper, &s, "sleeper");
  wake_up_process(t);
  // Asleep: no longer counted as runnable.
  while (!k.clock().runnable().empty()) yield();
  spinlock_t lock;
  spin_lock_init(&lock);
  spin_lock(&lock);
  complete(&s.c);
  // Taken while the lock is still held, so the woken thread must already be counted although it
  // cannot run yet.
  auto runnable = k.clock().runnable();
  ASSERT_EQ(runnable.size(), 1u);
  EXPECT_NE(runnable[0].find("sleeper"), std::string::npos) << runnable[0];
  // Real time in which a thread wrongly let through would set woke.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(s.woke);
  spin_unlock(&lock);
  // Waits up to 10,000 steps of 1 ms, about ten seconds, but ends as soon as the thread has run.
  for (int i = 0; i < 10'000 && !s.woke; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(s.woke);
}

TEST(Semaphore, TryTimeoutAndUp) {
  zkplat::Kernel k(fast());
  semaphore s;
  sema_init(&s, 1);
  EXPECT_EQ(down_trylock(&s), 0);
  // Here 1 means failure and 0 success, the reverse of spin_trylock.
  EXPECT_EQ(down_trylock(&s), 1);
  // The count is 0 and nobody calls up, so the wait must run out with a non-zero result.
  EXPECT_NE(down_timeout(&s, 5), 0);
  up(&s);
  EXPECT_EQ(down_timeout(&s, 5), 0);
}

struct Flag {
  wait_queue_head_t wq;
  int ready = 0;
  completion done;
};

int waiter(void* arg) {
  auto* f = static_cast<Flag*>(arg);
  // The condition is evaluated again after each wake-up, so a wake-up alone does not end the wait.
  wait_event(f->wq, __atomic_load_n(&f->ready, __ATOMIC_SEQ_CST) != 0);
  complete(&f->done);
  return 0;
}

// The waiter stays asleep while its condition is false, and a wake-up after
// the condition is set lets it through.
TEST(WaitQueue, WakeUpLetsAWaiterSeeItsCondition) {
  zkplat::Kernel k(fast());
  static Flag f;  // the waiter may outlive a failed test
  init_waitqueue_head(&f.wq);
  init_completion(&f.done);
  wake_up_process(kthread_create(waiter, &f, "waiter"));
  // Gives the thread time to reach its wait before the first wake-up.
  msleep(50);
  wake_up(&f.wq);  // a wake-up with the condition still false
  msleep(50);
  EXPECT_FALSE(completion_done(&f.done));
  // Set before the wake-up; in the other order the waiter could find it still 0 and go back to
  // sleep.
  __atomic_store_n(&f.ready, 1, __ATOMIC_SEQ_CST);
  wake_up(&f.wq);
  // A bound only against a hang: 3 s of real time at this scale.
  EXPECT_NE(wait_for_completion_timeout(&f.done, 300000), 0u) << "the waiter did not wake";
}

TEST(Threads, ContextsAndProcessorNumbers) {
  zkplat::Kernel k(fast());
  EXPECT_FALSE(in_irq());
  EXPECT_FALSE(in_softirq());
  int cpu = raw_smp_processor_id();
  EXPECT_GE(cpu, 0);
  EXPECT_LT(cpu, 128);
  EXPECT_EQ(smp_num_cpus, 4);
  k.faults().arm("kthread_create");
  // The refusal is an error pointer rather than null. No thread starts, so waiter never touches
  // its null argument.
  EXPECT_TRUE(IS_ERR(kthread_create(waiter, nullptr, "refused")));
}

// There is no return statement because the panic call does not come back; the thread stays parked
// in it.
int panicker(void*) {
  vmk_PanicWithModuleID(0, "LOCKUP: test code %d\n", 42);
}

TEST(FatalStop, IsRecordedAndTheThreadParks) {
  zkplat::Kernel k(fast());
  wake_up_process(kthread_create(panicker, nullptr, "panicker"));
  // The stop happens on the other thread, so the message may be read only after this wait
  // succeeds.
  ASSERT_TRUE(k.fatal().wait(std::chrono::seconds(30)));
  EXPECT_NE(k.fatal().message().find("test code 42"), std::string::npos);
  EXPECT_TRUE(k.klog().contains("LOCKUP: test code 42"));
}

// The timer's function runs in interrupt context, where msleep must end the process. k.sleep lets
// simulated time pass so that the timer expires.
TEST(Threads, SleepingInInterruptContextIsABug) {
  EXPECT_DEATH(
      {
        zkplat::Kernel k(fast());
        timer_list t;
        setup_timer(&t, [](unsigned long) { msleep(1); }, 0);
        mod_timer(&t, jiffies + 1);
        k.sleep(1000);
      },
      "msleep|schedule");
}

}  // namespace
