// Waiting for the firmware in tests, in firmware time: until a condition
// holds (with a generous bound), or step by step while firmware time stands
// still, so that a test can count the ticks a firmware wait takes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "zkplat/kernel.h"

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

// With firmware time standing still (a scale near 0): each time `sleeper`
// (a thread's task) sleeps on the clock, moves firmware time on by step_ms,
// until pred holds. Returns the steps taken, or -1 when pred did not hold
// within max_steps or the sleeper stopped sleeping on the clock without
// pred holding (given 10 s of real time to get back to sleep).
inline int step_until(zkplat::Kernel& kernel, const task_struct* sleeper, int64_t step_ms,
                      const std::function<bool()>& pred, int max_steps) {
  for (int steps = 0; steps <= max_steps; ++steps) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred() && !kernel.clock().pending(sleeper)) {
      if (std::chrono::steady_clock::now() > give_up) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (pred()) return steps;
    kernel.skip(step_ms);
  }
  return -1;
}

}  // namespace zktest
