// Waiting for the firmware in tests, in firmware time: until a condition
// holds (with a generous bound), or sleep by sleep of one thread while
// firmware time stands still, so that a test can count the ticks a
// firmware wait takes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "zkplat/kernel.h"
#include "zkplat/threads.h"

namespace zktest {

// Waits (firmware time, in steps of 10 ms, at most `firmware_ms`) until pred
// holds; pred's last answer.
inline bool eventually(zkplat::Kernel& kernel, const std::function<bool()>& pred, int firmware_ms = 30000) {
  for (int waited = 0; waited < firmware_ms; waited += 10) {
    if (pred()) return true;
    kernel.sleep(10);
  }
  return pred();
}

// Runs f on a host thread of its own; false when it has not returned
// within `firmware_s` seconds of firmware time (it is then left to itself).
inline bool ends_within(zkplat::Kernel& kernel, const std::function<void()>& f, int firmware_s) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([f, done] {
    f();
    *done = true;
  });
  bool ended = eventually(kernel, [&] { return done->load(); }, firmware_s * 1000);
  if (ended)
    t.join();
  else
    t.detach();
  return ended;
}

// Starts fn on a host thread of its own, for a caller that holds the
// machine (inside a zkplat::KernelEntry), and returns once that thread waits
// at the door for it (or fn has returned without entering). What fn sets
// going then runs only while the caller waits in the kernel, so a state it
// leads to that lasts a bounded firmware time (a request with a time limit
// answered by its timeout) is seen at the caller's next look, however the
// host schedules the two threads: otherwise the new thread, running the
// machine by itself, could let that time run out before the caller looks.
inline std::jthread start_behind(zkplat::Kernel& kernel, std::function<void()> fn) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([fn = std::move(fn), returned] {
    fn();
    *returned = true;
  });
  while (!kernel.sched().arrival_waiting() && !returned->load()) std::this_thread::yield();
  return t;
}

// As start_behind, with fn inside the kernel for its whole call (a test
// that calls the kernel directly otherwise enters only where it must): once
// handed the machine it keeps it until it waits in the kernel or returns,
// so what it sets going before its first wait is in place at the caller's
// next look, however the host schedules the two threads.
inline std::jthread start_inside(zkplat::Kernel& kernel, std::function<void()> fn) {
  return start_behind(kernel, [fn = std::move(fn)] {
    zkplat::KernelEntry in;
    fn();
  });
}

// As eventually, but firmware time moves only in the sleeps between polls
// (and in what pred waits for inside the kernel), never while the host keeps
// the test's thread off its processor between them: a state that lasts a
// few ticks is then seen however busy the host is. pred must not wait on
// the host for work that needs firmware time to move.
inline bool eventually_held(zkplat::Kernel& kernel, const std::function<bool()>& pred, int firmware_ms = 30000) {
  zkplat::KernelEntry in;
  return eventually(kernel, pred, firmware_ms);
}

// With firmware time standing still (a scale near 0): each time `sleeper`
// (a thread's task) sleeps on the clock, moves firmware time on to the end
// of its sleep, until pred holds. Returns the ticks that passed, or -1 when
// pred did not hold within max_ticks or the sleeper did not get back to
// sleep (10 s of real time) without pred holding.
inline long run_sleeper(zkplat::Kernel& kernel, const task_struct* sleeper, const std::function<bool()>& pred,
                        long max_ticks) {
  const uint64_t start = kernel.clock().jiffies();
  auto passed = [&] { return static_cast<long>(kernel.clock().jiffies() - start); };
  while (passed() <= max_ticks) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int64_t due = -1;
    while (!pred() && (due = kernel.clock().due_ns(sleeper)) < 0) {
      if (std::chrono::steady_clock::now() > give_up) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (pred()) return passed();
    kernel.clock().skip(due - kernel.clock().now_ns());
  }
  return -1;
}

}  // namespace zktest
