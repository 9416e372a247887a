// A power cut at a chosen moment of firmware time, for a life that ends in
// one (run in a child process: the cut ends the process at once). When the
// moment falls due the machine is cut from inside, between two of its
// steps, and nothing of it runs after, as when the mains go: backup power
// takes the cache module's memory to flash where it is on, and the drives
// keep what reached them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "simulator.h"

namespace zktest {

inline void cut_power_at(zkhost::Simulator& sim, int64_t at_ns, int exit_code = 0) {
  zkhost::Simulator* s = &sim;
  sim.machine().at(at_ns, [s, exit_code] {
    s->machine().power_loss(false);
    std::fflush(nullptr);
    ::_exit(exit_code);
  });
}

// The cut `ms` milliseconds of firmware time from now.
inline void cut_power_in_ms(zkhost::Simulator& sim, int64_t ms, int exit_code = 0) {
  cut_power_at(sim, static_cast<int64_t>(sim.kernel().clock().now_ns()) + ms * 1'000'000, exit_code);
}

}  // namespace zktest
