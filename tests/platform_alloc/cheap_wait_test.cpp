// Sleeps and wakes cost no allocation: a timed sleep arms and cancels a
// clock entry, a wake makes its thread runnable (a hold of the clock),
// and a wake made under a spinlock is held back until the lock goes; once
// the clock has run a while, none of them allocates. Every allocation of
// the program is counted here (this directory's own executable), so a
// cost added anywhere on the way shows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kernel/completion.h"
#include "kernel/sched.h"
#include "kernel/timer.h"
#include "zkplat/kernel.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kWarmUp = 50;
constexpr int kRounds = 2000;

struct Turns {
  long allocations = -1;  // during the measured rounds
  completion ping, pong, done;
};

int sleeper(void* arg) {
  auto* r = static_cast<Turns*>(arg);
  long before = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    if (i == kWarmUp) before = g_allocations.load();
    schedule_timeout_uninterruptible(1);
  }
  r->allocations = g_allocations.load() - before;
  complete(&r->done);
  return 0;
}

TEST(CheapWaits, TimedSleepsAllocateNothing) {
  zkplat::Kernel k;
  Turns r;
  init_completion(&r.done);
  wake_up_process(kthread_create(sleeper, &r, "sleeper"));
  wait_for_completion(&r.done);
  EXPECT_GE(jiffies, static_cast<unsigned long>(kWarmUp + kRounds));
  EXPECT_LT(r.allocations, 10) << "per " << kRounds << " sleeps of a tick";
}

// Two tasks hand a turn back and forth: each wake is made under the
// completion's spinlock (held back until it goes), and each wait is timed,
// so it arms a clock entry and cancels it when woken first.
int pinger(void* arg) {
  auto* r = static_cast<Turns*>(arg);
  long before = 0;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    if (i == kWarmUp) before = g_allocations.load();
    complete(&r->ping);
    if (!wait_for_completion_timeout(&r->pong, 1000)) break;
  }
  r->allocations = g_allocations.load() - before;
  complete(&r->done);
  return 0;
}

int ponger(void* arg) {
  auto* r = static_cast<Turns*>(arg);
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    if (!wait_for_completion_timeout(&r->ping, 1000)) break;
    complete(&r->pong);
  }
  return 0;
}

TEST(CheapWaits, WakesAndTimedWaitsEndedByThemAllocateNothing) {
  zkplat::Kernel k;
  Turns r;
  init_completion(&r.ping);
  init_completion(&r.pong);
  init_completion(&r.done);
  {
    // Time stands still until both run: the first must not time out
    // waiting for the second to start.
    zkplat::KernelEntry entry;
    wake_up_process(kthread_create(ponger, &r, "ponger"));
    wake_up_process(kthread_create(pinger, &r, "pinger"));
  }
  wait_for_completion(&r.done);
  EXPECT_LT(jiffies, 1000u) << "a wait timed out";
  EXPECT_LT(r.allocations, 10) << "per " << kRounds << " hand-overs";
}

}  // namespace
