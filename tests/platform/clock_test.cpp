// The virtual clock: scale, skip, kernel timers, sleeping and waking.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/completion.h"
#include "kernel/sched.h"
#include "kernel/timer.h"
#include "zkplat/kernel.h"
#include "zkplat/threads.h"

namespace {

zkplat::KernelConfig scaled(double scale) {
  zkplat::KernelConfig c;
  c.scale = scale;
  return c;
}

struct Sleeper {
  unsigned long start = 0, end = 0;
  completion done;
};

int sleeper_thread(void* arg) {
  auto* s = static_cast<Sleeper*>(arg);
  s->start = jiffies;
  msleep(60'000);
  s->end = jiffies;
  complete(&s->done);
  return 0;
}

struct Yielder {
  std::atomic<int> left{0};
  unsigned long start = 0, end = 0;
  std::atomic<bool> done{false};
  bool sleep_instead = false;
};

int yielder_thread(void* arg) {
  auto* y = static_cast<Yielder*>(arg);
  y->start = jiffies;
  for (; y->left > 0; --y->left) {
    if (y->sleep_instead)
      schedule_timeout_interruptible(1);
    else
      schedule_timeout_yield(1);
  }
  y->end = jiffies;
  y->done = true;
  return 0;
}

// Waits (real time, bounded) for the flag; false when it never came.
bool comes(const std::atomic<bool>& flag, int seconds = 60) {
  for (int i = 0; i < seconds * 1000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

TEST(Clock, AYieldPassesAtOnceWhenNothingElseRunsWhateverThePace) {
  zkplat::Kernel k(scaled(1e-6));  // an idle tick would take three hours of real time
  Yielder y;
  y.left = 200;
  wake_up_process(kthread_create(yielder_thread, &y, "yielder"));
  ASSERT_TRUE(comes(y.done)) << "a yield waited for idle time to pass at the pace";
  EXPECT_EQ(y.end - y.start, 200u);  // still a tick each
  // A sleep of a tick is not a yield: it waits for the pace.
  Yielder s;
  s.left = 1;
  s.sleep_instead = true;
  wake_up_process(kthread_create(yielder_thread, &s, "sleeper"));
  EXPECT_FALSE(comes(s.done, 1));
  k.skip(10'000'000);
  EXPECT_TRUE(comes(s.done));
}

// What is due before a yield's end fires on the way, in order, without
// waiting for the pace either.
TEST(Clock, AnEntryDueBeforeAYieldFiresOnTheWay) {
  zkplat::Kernel k(scaled(1e-6));
  std::atomic<unsigned long> fired_at{0};
  int key;
  k.clock().arm(&key, jiffies + 1, [&] { fired_at = jiffies; });
  Yielder y;
  y.left = 3;
  wake_up_process(kthread_create(yielder_thread, &y, "yielder"));
  ASSERT_TRUE(comes(y.done));
  EXPECT_NE(fired_at.load(), 0u);
  EXPECT_LE(fired_at.load(), y.end);
}

TEST(Clock, ALongFirmwareWaitPassesQuicklyAtALargeScale) {
  zkplat::Kernel k(scaled(2000));
  Sleeper s;
  init_completion(&s.done);
  wake_up_process(kthread_create(sleeper_thread, &s, "sleeper"));
  wait_for_completion(&s.done);
  EXPECT_GE(s.end - s.start, 6000u);  // a full minute of firmware time passed
}

std::vector<int> g_order;
void record(unsigned long data) { g_order.push_back(static_cast<int>(data)); }

TEST(Clock, SkipFiresEveryDueTimerInDeadlineOrder) {
  zkplat::Kernel k(scaled(1e-6));  // real time barely moves firmware time
  g_order.clear();
  timer_list t[5];
  const unsigned long at[5] = {300, 50, 900, 120, 5000};
  unsigned long base = jiffies;
  for (int i = 0; i < 5; ++i) {
    setup_timer(&t[i], record, static_cast<unsigned long>(i));
    EXPECT_EQ(mod_timer(&t[i], base + at[i]), 0);
  }
  k.skip(10'000);  // 10 s = 1000 jiffies: all but the last are due
  EXPECT_EQ(g_order, (std::vector<int>{1, 3, 0, 2}));
  EXPECT_TRUE(timer_pending(&t[4]));
  EXPECT_GE(jiffies, base + 1000);
  EXPECT_EQ(del_timer_sync(&t[4]), 1);
  EXPECT_FALSE(timer_pending(&t[4]));
}

std::atomic<int> g_ticks{0};
std::atomic<int> g_tick_context_ok{1};
timer_list g_tick;
void tick(unsigned long) {
  if (!in_softirq() || in_irq()) g_tick_context_ok = 0;
  ++g_ticks;
  mod_timer(&g_tick, jiffies + 1);
}

TEST(Clock, APeriodicTickLosesNoTickAcrossASkip) {
  zkplat::Kernel k(scaled(1e-6));
  g_ticks = 0;
  setup_timer(&g_tick, tick, 0);
  mod_timer(&g_tick, jiffies + 1);
  k.skip(5'000);
  del_timer_sync(&g_tick);
  EXPECT_EQ(g_ticks.load(), 500);
  EXPECT_EQ(g_tick_context_ok.load(), 1);
}

TEST(Clock, ReArmingAPendingTimerReportsIt) {
  zkplat::Kernel k(scaled(1e-6));
  timer_list t;
  setup_timer(&t, record, 9);
  EXPECT_EQ(__mod_timer(&t, jiffies + 100), 0);
  EXPECT_EQ(__mod_timer(&t, jiffies + 200), 1);
  EXPECT_EQ(del_timer(&t), 1);
  EXPECT_EQ(del_timer(&t), 0);
}

TEST(Clock, InjectedTimerRefusal) {
  zkplat::Kernel k(scaled(1e-6));
  timer_list t;
  setup_timer(&t, record, 0);
  k.faults().arm("mod_timer");
  EXPECT_LT(__mod_timer(&t, jiffies + 1), 0);
  EXPECT_FALSE(timer_pending(&t));
}

struct Waker {
  task_struct* sleeper = nullptr;
  long left = -1;
  completion started, done;
};

int timeout_thread(void* arg) {
  auto* w = static_cast<Waker*>(arg);
  complete(&w->started);
  set_current_state(TASK_INTERRUPTIBLE);
  w->left = schedule_timeout(1000);
  complete(&w->done);
  return 0;
}

TEST(Clock, ScheduleTimeoutEndsEarlyWhenWokenAndReturnsWhatIsLeft) {
  zkplat::Kernel k(scaled(1e-6));
  Waker w;
  init_completion(&w.started);
  init_completion(&w.done);
  w.sleeper = kthread_create(timeout_thread, &w, "sleeper");
  wake_up_process(w.sleeper);
  wait_for_completion(&w.started);
  // The sleeper may not have gone to sleep yet; a wake before schedule() is
  // not lost because the state goes back to running.
  while (__atomic_load_n(&w.sleeper->state, __ATOMIC_SEQ_CST) == TASK_RUNNING) yield();
  wake_up_process(w.sleeper);
  wait_for_completion(&w.done);
  EXPECT_GT(w.left, 900);
}

TEST(Clock, ScheduleTimeoutReturnsZeroOnTimeOut) {
  zkplat::Kernel k(scaled(1e-6));
  Waker w;
  init_completion(&w.started);
  init_completion(&w.done);
  wake_up_process(kthread_create(timeout_thread, &w, "sleeper"));
  wait_for_completion(&w.started);
  // The sleeper arms its time-out some time after it said it started: skip
  // in steps, letting the sleeper run between them, until it has timed out.
  bool done = false;
  for (int i = 0; i < 20'000 && !(done = try_wait_for_completion(&w.done)); ++i) {
    k.skip(1'000);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(done) << "the sleeper never timed out";
  EXPECT_EQ(w.left, 0);
}

TEST(Clock, TimeOfDayFollowsFirmwareTime) {
  zkplat::KernelConfig c = scaled(1e-6);
  c.time_of_day = 1'800'000'000;
  zkplat::Kernel k(c);
  timeval a, b;
  do_gettimeofday(&a);
  k.skip(90'000);
  do_gettimeofday(&b);
  EXPECT_GE(a.tv_sec, 1'800'000'000);
  EXPECT_GE(b.tv_sec - a.tv_sec, 89);
  EXPECT_LE(b.tv_sec - a.tv_sec, 91);
}

}  // namespace

namespace {

std::atomic<int> g_delayed{0};
timer_list g_early, g_delaying;
void early(unsigned long) {}
void delaying(unsigned long) {
  udelay(500);  // a busy wait inside a timer callback
  ++g_delayed;
}

TEST(Clock, ABusyWaitInATimerCallbackEndsEvenWithAnotherTimerDue) {
  zkplat::KernelConfig c;
  c.scale = 1000;
  zkplat::Kernel k(c);
  setup_timer(&g_delaying, delaying, 0);
  setup_timer(&g_early, early, 0);
  mod_timer(&g_delaying, jiffies + 1);
  mod_timer(&g_early, jiffies + 1);
  k.sleep(100);
  EXPECT_EQ(g_delayed.load(), 1);
}


// Scales and times beyond what the clock's integers hold are taken at the
// edge of its range: no conversion overflows, and time keeps moving. An
// infinite scale is the jump.
TEST(Clock, OutOfRangeScalesAndTimesSaturate) {
  for (double scale : {1e12, std::numeric_limits<double>::infinity(), 1e-308, std::nan(""), -5.0}) {
    zkplat::Kernel k(scaled(scale));
    double want = std::isinf(scale)                 ? zkplat::Clock::kJump
                  : std::isnan(scale) || scale < 1 ? zkplat::Clock::kMinScale
                                                    : zkplat::Clock::kMaxScale;
    EXPECT_EQ(k.clock().scale(), want) << scale;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t now = k.clock().now_ns();
    EXPECT_GE(now, 0) << scale;
    EXPECT_LE(now, zkplat::Clock::kMaxNs) << scale;
    k.clock().set_scale(1e-6);
    k.skip(INT64_MAX);  // to the end of the clock's range, at once: nothing is armed
    EXPECT_EQ(k.clock().now_ns(), zkplat::Clock::kMaxNs) << scale;
    k.sleep(INT64_MAX);  // already at the end: over at once
    k.skip(-1);
    EXPECT_EQ(k.clock().now_ns(), zkplat::Clock::kMaxNs) << scale;
  }
}

// While anything holds the clock, time stands still at any pace, however
// long the holder takes: nothing beyond it fires and a skip waits for the
// hold to go before it moves on; then time resumes where it stood.
TEST(Clock, AHoldKeepsTimeStillUntilItGoes) {
  for (double scale : {1e6, zkplat::Clock::kJump}) {
    zkplat::Kernel k(scaled(scale));
    zkplat::Clock& c = k.clock();
    std::atomic<bool> fired{false};
    int key;
    c.hold();
    int64_t at = c.now_ns();
    c.arm(&key, c.jiffies() + 1, [&] { fired = true; });
    std::atomic<bool> skipped{false};
    std::thread skipper([&] {
      c.skip(1'000'000'000);
      skipped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.now_ns(), at) << scale;
    EXPECT_FALSE(fired) << scale;
    EXPECT_FALSE(skipped) << scale;
    EXPECT_TRUE(c.held()) << scale;
    c.release();
    skipper.join();
    EXPECT_TRUE(fired) << scale;
    EXPECT_GE(c.now_ns(), at + 1'000'000'000) << scale;
  }
}

// Time never runs backwards across holds taken and let go in turn.
TEST(Clock, TimeOnlyGoesForwardAcrossHolds) {
  zkplat::Kernel k(scaled(1000));
  zkplat::Clock& c = k.clock();
  int64_t last = c.now_ns();
  for (int i = 0; i < 200; ++i) {
    c.hold();
    int64_t held = c.now_ns();
    EXPECT_GE(held, last) << i;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    EXPECT_EQ(c.now_ns(), held) << i;
    c.release();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    last = c.now_ns();
    EXPECT_GE(last, held) << i;
  }
}

// A holder that never lets go keeps time still for good; the watchdog names
// it once the stretch is long.
TEST(Clock, TheWatchdogNamesWhatNeverLetsGo) {
  zkplat::Kernel k;
  zkplat::Clock& c = k.clock();
  std::mutex mu;
  std::vector<std::string> reports;
  c.set_watchdog(50'000'000, [&](const std::string& line) {
    std::lock_guard lk(mu);
    reports.push_back(line);
  });
  zkplat::Clock::Holder stuck("a loop that never waits");
  std::atomic<bool> fired{false};
  int key;
  c.hold(&stuck);
  int64_t at = c.now_ns();
  c.arm(&key, c.jiffies() + 1, [&] { fired = true; });
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lk(mu);
    if (!reports.empty()) break;
  }
  EXPECT_EQ(c.now_ns(), at);
  EXPECT_FALSE(fired);
  EXPECT_EQ(c.runnable(), std::vector<std::string>{"a loop that never waits"});
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("a loop that never waits"), std::string::npos) << reports[0];
  }
  c.release(&stuck);
  k.sleep(20);
  EXPECT_TRUE(fired);
}

// A busy wait moves time by its own length at once, even while something
// else keeps time still, and passes due entries, which then fire late.
TEST(Clock, ABusyWaitMovesTimeByItsOwnLength) {
  zkplat::Kernel k(scaled(1e-6));
  zkplat::Clock& c = k.clock();
  std::atomic<int64_t> fired_at{-1};
  int key;
  c.hold();
  int64_t at = c.now_ns();
  c.arm(&key, c.jiffies() + 1, [&] { fired_at = c.now_ns(); });
  udelay(25'000);
  EXPECT_EQ(c.now_ns(), at + 25'000'000);
  c.release();
  for (int i = 0; i < 2000 && fired_at < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Fired late, once released (the pace moves time a little since).
  EXPECT_GE(fired_at.load(), at + 25'000'000);
  EXPECT_LT(fired_at.load(), at + 26'000'000);
}

}  // namespace

// Runnable threads: the waker counts the thread it wakes, a task keeps time
// still until it sleeps again, and a host thread inside a kernel entry does
// too, however slowly the host runs them.
namespace {

struct Relay {
  std::atomic<unsigned long> woke_at{0}, ran_at{0};
  task_struct* second = nullptr;
  completion done;
};
Relay* g_relay;

int relay_second(void*) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule();
  // A host that is slow to give this thread a processor.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g_relay->ran_at = jiffies;
  complete(&g_relay->done);
  return 0;
}

int relay_first(void*) {
  while (__atomic_load_n(&g_relay->second->state, __ATOMIC_SEQ_CST) == TASK_RUNNING) msleep(10);
  g_relay->woke_at = jiffies;
  wake_up_process(g_relay->second);
  msleep(3'600'000);  // an hour: time jumps to its end as soon as nothing runs
  return 0;
}

TEST(Runnable, AWokenTaskKeepsTimeStillUntilItRuns) {
  zkplat::Kernel k;  // jumping
  Relay r;
  g_relay = &r;
  init_completion(&r.done);
  r.second = kthread_create(relay_second, nullptr, "second");
  wake_up_process(r.second);
  wake_up_process(kthread_create(relay_first, nullptr, "first"));
  wait_for_completion(&r.done);
  EXPECT_EQ(r.ran_at.load(), r.woke_at.load());
}

int spinner(void* arg) {
  auto* stop = static_cast<std::atomic<bool>*>(arg);
  while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // runnable, never waits
  return 0;
}

TEST(Runnable, ATaskThatNeverSleepsKeepsTimeStillAndIsNamed) {
  zkplat::Kernel k;
  std::atomic<bool> stop{false};
  wake_up_process(kthread_create(spinner, &stop, "spinner"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t before = jiffies;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(jiffies, before);
  auto names = k.clock().runnable();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("spinner"), std::string::npos) << names[0];
  stop = true;
  k.sleep(1000);
  EXPECT_GE(jiffies, before + 100);
}

struct EveryTick {
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> woke_at{0};
};

int every_tick(void* arg) {
  auto* t = static_cast<EveryTick*>(arg);
  while (!t->stop) {
    schedule_timeout_interruptible(1);
    t->woke_at = jiffies;
  }
  return 0;
}

// A test's firmware-time sleep ends with the machine at rest: a task due at
// the same tick as the sleep's end (armed after it, so woken after it) has
// run when the sleep returns, instead of running on the machine's own thread
// beside the caller's next look.
TEST(Runnable, AHostSleepReturnsWithWhatIsDueAtItsEndRun) {
  zkplat::Kernel k;  // jumping
  EveryTick t;
  wake_up_process(kthread_create(every_tick, &t, "every_tick"));
  for (int i = 0; i < 50; ++i) {
    k.sleep(100);
    EXPECT_TRUE(k.clock().runnable().empty()) << "after sleep " << i;
    EXPECT_EQ(t.woke_at.load(), jiffies) << "after sleep " << i;
  }
  t.stop = true;
  k.sleep(100);
}

// Several host threads sleeping at once, with a task runnable every tick:
// each sleep's end stops running the machine for itself once another host
// thread waits for it, instead of the two handing it back and forth.
TEST(Runnable, HostSleepsOnSeveralThreadsEachEndInTurn) {
  zkplat::Kernel k;  // jumping
  EveryTick t;
  wake_up_process(kthread_create(every_tick, &t, "every_tick"));
  auto switches = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
  };
  const long before = switches();
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i)
    sleepers.emplace_back([&k] {
      for (int n = 0; n < 20; ++n) k.sleep(10);
    });
  for (auto& s : sleepers) s.join();
  // A few hand-overs per sleep; the machine passed back and forth, it took
  // some hundred thousand a sleep.
  const long made = switches() - before;
  EXPECT_LT(made, 20'000) << "host context switches";
  t.stop = true;
  k.sleep(100);
  EXPECT_GE(jiffies, 20u);
}

TEST(Runnable, AHostThreadInsideAKernelEntryKeepsTimeStill) {
  zkplat::Kernel k(scaled(1e6));
  uint64_t inside;
  {
    zkplat::KernelEntry entry;
    inside = jiffies;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(jiffies, inside);
    {
      zkplat::IdleWait idle;  // a host-side wait for time inside the entry
      k.sleep(2000);
    }
    EXPECT_GE(jiffies, inside + 200);
    inside = jiffies;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(jiffies, inside);
  }
  // Outside, time passes again at a million times real time, once the host
  // gives the machine's thread a turn.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (jiffies == inside && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(jiffies, inside);
}

}  // namespace
