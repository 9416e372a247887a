// The weekly surface report end to end: a booted machine with one RAID 5
// unit whose surface analysis is off, so no pass ever completes, is moved a
// week of firmware time by seven one-day skips while the host reads the
// firmware's console into the kernel log. After each day it prints the real
// and CPU time the day took, the unit's pass count as the host reads it, and
// the kernel-log lines of that day about surface passes. The "not completed
// ... in 7 days" line must first appear on the seventh day (exit 1
// otherwise). Ends with the week's real time and the CPU per idle tick
// beside their goals: a one-day skip under a minute in a release build, an
// idle tick at most 5 us of CPU.
//
// Usage: zk_surface_week_bench
#include <sstream>

#include "management_client.h"
#include "stack_bench.h"

namespace {

bool about_surface(const std::string& line) {
  return line.find("Surface Analysis") != std::string::npos || line.find("surface analysis") != std::string::npos;
}

// The `surface` command's line for U00 ("U00 status ... passes N time T").
std::string unit_line(zkhost::Simulator& sim) {
  std::istringstream said(stackbench::run(sim, "surface"));
  for (std::string l; std::getline(said, l);)
    if (l.rfind("U00 ", 0) == 0) return l;
  return "U00 not reported";
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each day as it ends
  constexpr int kDays = 7;
  constexpr int64_t kDayMs = 86400 * 1000;
  const std::string wanted = "Logical drive U00 has not completed a Surface Analysis pass in 7 days.";

  auto sim = stackbench::quiet_raid5("surface week");
  if (!sim) return 1;
  zkplat::Kernel& k = sim->kernel();
  std::printf("surface week: one RAID 5 unit (3 x 64 MiB drives, 32 MiB), surface analysis off\n");
  std::printf("  start: %s\n", unit_line(*sim).c_str());

  const uint64_t j0 = k.clock().jiffies();
  double week_s = 0, week_cpu = 0;
  int first_day = 0;  // the day the week's line was written
  for (int day = 1; day <= kDays; ++day) {
    uint64_t seq = k.klog().next_seq();
    double cpu0 = stackbench::cpu_seconds();
    auto t0 = stackbench::Clock::now();
    // The host reads the firmware's console the whole day: its lines go to
    // the kernel log as they are written.
    std::vector<std::string> lines = zkhost::console_lines_during(*sim, [&] { k.skip(kDayMs); });
    double s = std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
    double cpu = stackbench::cpu_seconds() - cpu0;
    week_s += s;
    week_cpu += cpu;
    std::printf("  day %d: %6.2f s real, %6.2f s CPU, %zu console lines; %s\n", day, s, cpu, lines.size(),
                unit_line(*sim).c_str());
    for (const std::string& l : lines)
      if (l.find(wanted) != std::string::npos && !first_day) first_day = day;
    for (const auto& l : k.klog().lines_since(seq))
      if (about_surface(l.text)) std::printf("    %s%s\n", zkplat::KernelLog::stamp(l.ns).c_str(), l.text.c_str());
  }
  const double ticks = static_cast<double>(k.clock().jiffies() - j0);

  int rc = 0;
  if (first_day != kDays) {
    if (first_day)
      std::printf("  WRONG DAY: \"%s\" written on day %d\n", wanted.c_str(), first_day);
    else
      std::printf("  MISSING after day %d: \"%s\"\n", kDays, wanted.c_str());
    rc = 1;
  }
  std::printf("  week: %.1f s real (%.1f s a day; goal under 60 s a day), %.1f s CPU\n", week_s, week_s / kDays,
              week_cpu);
  std::printf("  idle tick: %.3f us CPU over %.0f ticks (goal at most 5 us)\n", week_cpu / ticks * 1e6, ticks);
  std::ostringstream out;
  if (sim->shutdown(out) != 0) {
    std::printf("  unload: %s", out.str().c_str());
    rc = 1;
  }
  return rc;
}
