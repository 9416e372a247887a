// A RAID 5 rebuild onto a spare with the host idle, against the rate at
// which a member's own model (the drive behind an AHCI controller model,
// no firmware) is written sequentially in 1 MiB commands, both measured in
// the same run on the same machine: the rebuild of a member of a
// three-drive RAID 5 volume written whole (the spare's data area written,
// the other members read). The spare's memory has its pages before the
// rebuild, as the reference drive's has. Prints both rates and their ratio
// (rebuild / member write; the aim is 0.25 or better), and the CPU time and
// the firmware time the rebuild took.
#include "rebuild_bench_member.h"

using memberbench::kMemberBytes;
using memberbench::klog_has;

int main() {
  auto sim = memberbench::boot("rebuild");
  if (!sim) return 1;
  auto volume = stackbench::make_volume(*sim, "create 5 0,1,2 192M 128");
  if (!volume) return 1;

  double write_rate = memberbench::member_model_rate(*sim, true);
  if (write_rate < 0) {
    std::printf("rebuild: a write of the member model failed\n");
    return 1;
  }

  // The RAID 5 volume written whole, so that the rebuild skips no zone.
  std::atomic<int> failed{0};
  memberbench::sequential(*sim, *volume, true, 2 * kMemberBytes, failed, 0xA5);
  if (failed) {
    std::printf("rebuild: %d volume writes failed\n", failed.load());
    return 1;
  }
  zksim::Medium* spare = sim->machine().medium_on_port(3);
  if (!spare) {
    std::printf("rebuild: no drive on port 3\n");
    return 1;
  }
  memberbench::touch_medium(*spare);
  stackbench::run(*sim, "spare 0 3");

  // Timed from the failure, so that no part of the rebuild escapes the count.
  auto t0 = stackbench::Clock::now();
  double cpu0 = stackbench::cpu_seconds();
  stackbench::run(*sim, "fail 1");
  if (memberbench::time_until([&] { return klog_has(*sim, "Ending rebuild U00 D003"); }) < 0) {
    std::printf("rebuild: no end within ten minutes\n");
    return 1;
  }
  double rebuild_s = std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
  double cpu_s = stackbench::cpu_seconds() - cpu0;
  if (!klog_has(*sim, "Ending rebuild U00 D003 status=0x0")) {
    std::printf("rebuild: the rebuild failed\n");
    return 1;
  }
  // The firmware time between its start and end lines: what of the real
  // time could have gone in waits for the clock.
  int64_t start_ns = -1, end_ns = -1;
  for (const auto& l : sim->kernel().klog().lines_since(0)) {
    if (start_ns < 0 && l.text.find("Starting rebuild U00 D003") != std::string::npos) start_ns = l.ns;
    if (end_ns < 0 && l.text.find("Ending rebuild U00 D003") != std::string::npos) end_ns = l.ns;
  }
  double rebuild_rate = kMemberBytes / rebuild_s;
  std::printf("RAID 5 rebuild of a 96 MiB member, host idle: %.1f MB/s (%.0f ms of CPU, %.3f s of firmware time); the "
              "member's model written sequentially in 1 MiB commands: %.1f MB/s; ratio %.3f (aim 0.25 or better)\n",
              rebuild_rate / 1e6, cpu_s * 1e3, start_ns < 0 || end_ns < 0 ? -1.0 : (end_ns - start_ns) / 1e9,
              write_rate / 1e6, rebuild_rate / write_rate);
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
