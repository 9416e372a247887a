// A RAID 5 rebuild onto a spare with the host idle, against the rate at
// which the host writes one member sequentially through the whole stack,
// both measured in the same run on the same machine: 1 MiB writes to a
// single-drive volume, then the rebuild of a member of a three-drive RAID 5
// volume written whole (the spare's data area written, the other members
// read). Prints
// both rates and their ratio (rebuild / member write; the aim is 0.25 or
// better).
#include <atomic>

#include "cli/uart.h"
#include "stack_bench.h"

namespace {

constexpr uint32_t kWriteBlocks = 2048;  // 1 MiB
constexpr uint64_t kMemberBytes = 96ull << 20;

bool klog_has(zkhost::Simulator& sim, const std::string& text) { return sim.kernel().klog().contains(text); }

}  // namespace

int main() {
  zkhost::SimOptions o;
  o.machine.board = "ahci";
  o.machine.drives = 5;
  o.machine.drive_size = 256ull << 20;
  o.machine.data_dir.clear();
  o.scale = zkplat::Clock::kJump;
  auto sim = std::make_unique<zkhost::Simulator>(o);
  if (sim->boot() != 0 || !sim->controller_probed()) {
    std::printf("rebuild: the machine did not come up\n");
    return 1;
  }
  raidstack_sob_logging = 1;
  auto volume = stackbench::make_volume(*sim, "create 5 0,1,2 192M 128");
  if (!volume) return 1;
  auto single = stackbench::make_volume(*sim, "create 0 4 96M 128");
  if (!single) return 1;
  // The single-drive volume is the second disk the host sees.
  for (Scsi_Host* h : sim->kernel().scsi().hosts())
    for (const auto& d : sim->kernel().scsi().device_list(h))
      if (d.channel == 0 && d.type == 0 && d.lun == 1) single = stackbench::Volume{h, d.channel, d.id, d.lun};

  std::atomic<int> failed{0};
  auto write_member = [&](int) {
    std::vector<uint8_t> data(kWriteBlocks * 512u, 0x5A);
    for (uint64_t lba = 0; lba < kMemberBytes / 512; lba += kWriteBlocks) {
      auto r = sim->kernel().scsi().execute(single->host, single->channel, single->id, single->lun,
                                            stackbench::rw10(true, static_cast<uint32_t>(lba), kWriteBlocks),
                                            DMA_TO_DEVICE, data, 0);
      if (!r.completed || r.result) ++failed;
    }
  };
  stackbench::on_threads(1, write_member);  // gives the drive's memory its pages
  double write_s = stackbench::on_threads(1, write_member);
  if (failed) {
    std::printf("rebuild: %d member writes failed\n", failed.load());
    return 1;
  }
  double write_rate = kMemberBytes / write_s;

  // The RAID 5 volume written whole, so that the rebuild skips no zone.
  {
    std::vector<uint8_t> data(kWriteBlocks * 512u, 0xA5);
    for (uint64_t lba = 0; lba < 2 * kMemberBytes / 512; lba += kWriteBlocks) {
      auto r = sim->kernel().scsi().execute(volume->host, volume->channel, volume->id, volume->lun,
                                            stackbench::rw10(true, static_cast<uint32_t>(lba), kWriteBlocks),
                                            DMA_TO_DEVICE, data, 0);
      if (!r.completed || r.result) ++failed;
    }
  }
  if (failed) {
    std::printf("rebuild: %d volume writes failed\n", failed.load());
    return 1;
  }
  stackbench::run(*sim, "spare 0 3");
  auto t0 = stackbench::Clock::now();
  stackbench::run(*sim, "fail 1");
  while (!klog_has(*sim, "Ending rebuild U00 D003")) {
    if (std::chrono::duration<double>(stackbench::Clock::now() - t0).count() > 600) {
      std::printf("rebuild: no end within ten minutes\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
