// Rapid parity initialisation and a surface pass of a three-drive RAID 5,
// against what the host gets from one member through the whole stack, all
// measured in the same run on the same machine: 1 MiB sequential writes and
// reads of a single-drive volume, then the initialisation of a RAID 5 with
// 96 MiB per member (zeros written to every member), then one surface pass
// over it (every member read, parity checked). Prints the rates and the
// ratios RPI / member write (aim 0.5) and surface pass / member read.
#include <atomic>

#include "cli/uart.h"
#include "ris/ris.h"
#include "stack_bench.h"

namespace {

constexpr uint32_t kBlocks = 2048;  // 1 MiB
constexpr uint64_t kMemberBytes = 96ull << 20;

bool klog_has(zkhost::Simulator& sim, const std::string& text) { return sim.kernel().klog().contains(text); }

// Seconds until the condition holds, or a negative number after ten minutes.
double time_until(const std::function<bool()>& done) {
  auto t0 = stackbench::Clock::now();
  while (!done()) {
    if (std::chrono::duration<double>(stackbench::Clock::now() - t0).count() > 600) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
}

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
    std::printf("rpi_surface: the machine did not come up\n");
    return 1;
  }
  raidstack_sob_logging = 1;
  auto single = stackbench::make_volume(*sim, "create 0 4 96M 128");
  if (!single) return 1;

  std::atomic<int> failed{0};
  auto member = [&](bool write) {
    return [&, write](int) {
      std::vector<uint8_t> data(kBlocks * 512u, 0x5A);
      for (uint64_t lba = 0; lba < kMemberBytes / 512; lba += kBlocks) {
        auto r = sim->kernel().scsi().execute(single->host, single->channel, single->id, single->lun,
                                              stackbench::rw10(write, static_cast<uint32_t>(lba), kBlocks),
                                              write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, write ? data : std::vector<uint8_t>{},
                                              write ? 0 : kBlocks * 512u);
        if (!r.completed || r.result) ++failed;
      }
    };
  };
  stackbench::on_threads(1, member(true));  // gives the drive's memory its pages
  double write_s = stackbench::on_threads(1, member(true));
  double read_s = stackbench::on_threads(1, member(false));
  if (failed) {
    std::printf("rpi_surface: %d member commands failed\n", failed.load());
    return 1;
  }
  double write_rate = kMemberBytes / write_s, read_rate = kMemberBytes / read_s;

  stackbench::run(*sim, "create 5 0,1,2 192M 128 rpi");
  double rpi_s = time_until([&] { return klog_has(*sim, "RPI for unit U01 has been completed"); });
  if (rpi_s < 0) {
    std::printf("rpi_surface: no end of the initialisation within ten minutes\n");
    return 1;
  }
  double rpi_rate = kMemberBytes / rpi_s;

  const logical_data* ld = get_logical_data(1);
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
  std::printf("RAID 5 rapid parity initialisation, 96 MiB a member: %.1f MB/s; one member written sequentially in "
              "1 MiB writes: %.1f MB/s; ratio %.3f (aim 0.5)\n",
              rpi_rate / 1e6, write_rate / 1e6, rpi_rate / write_rate);
  std::printf("RAID 5 surface pass, 96 MiB a member: %.1f MB/s; one member read sequentially in 1 MiB reads: "
              "%.1f MB/s; ratio %.3f\n",
              pass_rate / 1e6, read_rate / 1e6, pass_rate / read_rate);
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
