// The real time a long `skip` costs per firmware tick, on a booted machine
// with one RAID 5 unit (surface analysis off, the host idle), against two
// references measured in the same run:
// - a bare clock whose only entry re-arms itself every jiffy, skipped over
//   the same span (what the clock itself costs per entry);
// - one wake and sleep between two threads (a hand-off), the unit of what a
//   firmware task's sleep costs.
// Prints the real microseconds per tick of each, the CPU (every thread of the
// process) and context switches the machine's ticks cost, the ratios, and
// how long a week of skips would take at the machine's rate.
//
// Usage: zk_skip_bench [SECONDS]  (the firmware span skipped, default 3600)
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "stack_bench.h"

namespace {

// Context switches of the whole process so far (every thread).
long switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

double seconds_since(stackbench::Clock::time_point t0) {
  return std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
}

// A bare clock: one entry that re-arms itself each jiffy, as the tick does.
double bare_clock_s(int64_t span_ns) {
  zkplat::Scheduler::Options o;
  o.machine_thread = false;  // the skipping thread runs the machine
  zkplat::Scheduler sched(o);
  zkplat::Clock clock(sched, 1.0);
  static int key;
  std::function<void()> tick = [&] { clock.arm(&key, clock.jiffies() + 1, tick); };
  clock.arm(&key, clock.jiffies() + 1, tick);
  auto t0 = stackbench::Clock::now();
  clock.skip(span_ns);
  double s = seconds_since(t0);
  clock.cancel_sync(&key);
  return s;
}

// Round trips between two threads, each a wake and a sleep on either side.
double handoff_s(int rounds) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  std::thread other([&] {
    std::unique_lock lk(mu);
    for (int i = 0; i < rounds; ++i) {
      cv.wait(lk, [&] { return turn == 1; });
      turn = 0;
      cv.notify_all();
    }
  });
  auto t0 = stackbench::Clock::now();
  {
    std::unique_lock lk(mu);
    for (int i = 0; i < rounds; ++i) {
      turn = 1;
      cv.notify_all();
      cv.wait(lk, [&] { return turn == 0; });
    }
  }
  double s = seconds_since(t0);
  other.join();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t span_s = argc > 1 ? std::atoll(argv[1]) : 3600;
  if (span_s <= 0 || span_s > 86400) {
    std::printf("usage: zk_skip_bench [SECONDS] (1 to 86400)\n");
    return 2;
  }
  const int64_t span_ns = span_s * 1'000'000'000;
  const double ticks = static_cast<double>(span_ns / zkplat::Clock::kNsPerJiffy);

  auto sim = stackbench::quiet_raid5("skip");
  if (!sim) return 1;

  long sw0 = switches();
  double cpu0 = stackbench::cpu_seconds();
  auto t0 = stackbench::Clock::now();
  sim->kernel().skip(span_s * 1000);
  double machine_s = seconds_since(t0);
  double machine_cpu = stackbench::cpu_seconds() - cpu0;
  double machine_sw = static_cast<double>(switches() - sw0);
  double bare_s = bare_clock_s(span_ns);
  const int rounds = 100000;
  double handoff = handoff_s(rounds) / rounds;

  double machine_us = machine_s / ticks * 1e6, bare_us = bare_s / ticks * 1e6;
  std::printf("skip: %lld firmware seconds (%.0f ticks) over one RAID 5 unit\n", static_cast<long long>(span_s),
              ticks);
  std::printf("  machine:   %8.3f s real, %7.3f us per tick (a week: %.0f s)\n", machine_s, machine_us,
              machine_s / static_cast<double>(span_s) * 7 * 86400);
  std::printf("             %7.3f us CPU per tick (goal 5), %7.2f context switches per tick (goal 0.05)\n",
              machine_cpu / ticks * 1e6, machine_sw / ticks);
  std::printf("  bare clock:%8.3f s real, %7.3f us per tick\n", bare_s, bare_us);
  std::printf("  hand-off:  %8.3f us per round trip between two threads\n", handoff * 1e6);
  std::printf("  ratio machine / bare clock: %.1f\n", machine_us / bare_us);
  std::printf("  ratio machine / hand-off:   %.1f\n", machine_us / (handoff * 1e6));
  std::ostringstream out;
  sim->shutdown(out);
  return 0;
}
