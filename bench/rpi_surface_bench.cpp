// Rapid parity initialisation and a surface pass of a three-drive RAID 5,
// against what a member's own model (the drive behind an AHCI controller
// model, no firmware) does sequentially in 1 MiB commands, all measured in
// the same run on the same machine: the member model written and read,
// then the initialisation of a RAID 5 with 96 MiB per member (zeros written
// to every member), then one surface pass over it (every member read,
// parity checked). Prints the rates and the ratios RPI / member write (aim
// 0.5) and surface pass / member read.
//
// Both sides are measured over drive memory that was written before: the
// reference's own fill, and an initialisation of the same RAID 5 made and
// deleted first, give the drives' memory its pages, which costs far more
// than the writes themselves. The initialisation is timed from its
// "started" line to its "completed" line, as the firmware writes them, so
// the rest of the unit's creation (the configuration saved to every drive,
// the rescan) is not counted.
#include <mutex>

#include "rebuild_bench_member.h"
#include "ris/ris.h"

using memberbench::kMemberBytes;
using memberbench::klog_has;
using memberbench::time_until;

int main() {
  auto sim = memberbench::boot("rpi_surface");
  if (!sim) return 1;
  double write_rate = memberbench::member_model_rate(*sim, true);
  double read_rate = memberbench::member_model_rate(*sim, false);
  if (write_rate < 0 || read_rate < 0) {
    std::printf("rpi_surface: a command of the member model failed\n");
    return 1;
  }

  // The first initialisation writes every member once; the second is timed.
  stackbench::run(*sim, "create 5 0,1,2 192M 128 rpi");
  if (time_until([&] { return klog_has(*sim, "RPI for unit U00 has been completed"); }) < 0) {
    std::printf("rpi_surface: no end of the first initialisation within ten minutes\n");
    return 1;
  }
  stackbench::run(*sim, "delete 0");
  std::mutex mu;
  stackbench::Clock::time_point started{}, completed{};
  sim->kernel().klog().set_on_line([&](const std::string& line) {
    auto now = stackbench::Clock::now();
    std::lock_guard lk(mu);
    if (line.find("RPI for unit U00 has been started") != std::string::npos) started = now;
    if (line.find("RPI for unit U00 has been completed") != std::string::npos) completed = now;
  });
  stackbench::run(*sim, "create 5 0,1,2 192M 128 rpi");
  double waited = time_until([&] {
    std::lock_guard lk(mu);
    return completed > started && started != stackbench::Clock::time_point{};
  });
  sim->kernel().klog().set_on_line(nullptr);
  if (waited < 0) {
    std::printf("rpi_surface: no end of the initialisation within ten minutes\n");
    return 1;
  }
  double rpi_s = std::chrono::duration<double>(completed - started).count();
  double rpi_rate = kMemberBytes / rpi_s;

  const logical_data* ld = get_logical_data(0);
  if (!ld) {
    std::printf("rpi_surface: no RAID 5 unit\n");
    return 1;
  }
  const uint32_t passes = ld->surface_words[0];
  stackbench::run(*sim, "surface delay 1");
  // The first pass after the change may have begun anywhere: time the next.
  if (time_until([&] { return ld->surface_words[0] > passes; }) < 0) return 1;
  double pass_s = time_until([&] { return ld->surface_words[0] > passes + 1; });
  stackbench::run(*sim, "surface delay 0");
  if (pass_s < 0) {
    std::printf("rpi_surface: no surface pass within ten minutes\n");
    return 1;
  }
  double pass_rate = kMemberBytes / pass_s;
  std::printf("RAID 5 rapid parity initialisation, 96 MiB a member: %.1f MB/s; the member's model written "
              "sequentially in 1 MiB commands: %.1f MB/s; ratio %.3f (aim 0.5)\n",
              rpi_rate / 1e6, write_rate / 1e6, rpi_rate / write_rate);
  std::printf("RAID 5 surface pass, 96 MiB a member: %.1f MB/s; the member's model read sequentially in 1 MiB "
              "commands: %.1f MB/s; ratio %.3f\n",
              pass_rate / 1e6, read_rate / 1e6, pass_rate / read_rate);
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
