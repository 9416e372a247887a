// A RAID 5 rebuild onto a spare with the host idle, against the rate at
// which the host writes one member sequentially through the whole stack,
// both measured in the same run on the same machine: 1 MiB writes to a
// single-drive volume, then the rebuild of a member of a three-drive RAID 5
// volume written whole (the spare's data area written, the other members
// read). The spare's memory has its pages before the rebuild, as the
// reference drive's has: the host's first touch of it costs several times
// the rebuild itself. Prints both rates and their ratio (rebuild / member
// write; the aim is 0.25 or better).
#include "rebuild_bench_member.h"

using memberbench::kMemberBytes;
using memberbench::klog_has;

int main() {
  auto sim = memberbench::boot("rebuild");
  if (!sim) return 1;
  auto volume = stackbench::make_volume(*sim, "create 5 0,1,2 192M 128");
  if (!volume) return 1;
  auto single = stackbench::make_volume(*sim, "create 0 4 96M 128");
  if (!single) return 1;
  // The single-drive volume is the second disk the host sees.
  for (Scsi_Host* h : sim->kernel().scsi().hosts())
    for (const auto& d : sim->kernel().scsi().device_list(h))
      if (d.channel == 0 && d.type == 0 && d.lun == 1) single = stackbench::Volume{h, d.channel, d.id, d.lun};

  std::atomic<int> failed{0};
  memberbench::sequential(*sim, *single, true, kMemberBytes, failed);  // gives the drive's memory its pages
  double write_s = memberbench::sequential(*sim, *single, true, kMemberBytes, failed);
  if (failed) {
    std::printf("rebuild: %d member writes failed\n", failed.load());
    return 1;
  }
  double write_rate = kMemberBytes / write_s;

  // The RAID 5 volume written whole, so that the rebuild skips no zone.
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
  stackbench::run(*sim, "fail 1");
  if (memberbench::time_until([&] { return klog_has(*sim, "Ending rebuild U00 D003"); }) < 0) {
    std::printf("rebuild: no end within ten minutes\n");
    return 1;
  }
  double rebuild_s = std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
  if (!klog_has(*sim, "Ending rebuild U00 D003 status=0x0")) {
    std::printf("rebuild: the rebuild failed\n");
    return 1;
  }
  double rebuild_rate = kMemberBytes / rebuild_s;
  std::printf("RAID 5 rebuild of a 96 MiB member, host idle: %.1f MB/s; one member written sequentially in 1 MiB "
              "writes: %.1f MB/s; ratio %.3f (aim 0.25 or better)\n",
              rebuild_rate / 1e6, write_rate / 1e6, rebuild_rate / write_rate);
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
