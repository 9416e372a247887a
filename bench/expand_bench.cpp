// A RAID 5 expand from three drives to four with the host idle, against
// the rate at which a member's own model (the drive behind an AHCI
// controller model, no firmware) is written and then read sequentially in
// 1 MiB commands, both measured in the same run on the same machine (with
// the cache module, whose memory lends the expand its buffer): the expand
// of a 192 MiB three-drive RAID 5 volume written whole (every chunk read
// through the old layout and written through the new one). The new
// member's memory has its pages before the expand, as the reference
// drive's has. Prints both rates and their ratio (volume data moved per
// second / member bytes read and written per second; the aim is 0.25 or
// better).
#include <atomic>

#include "bkgnd/expand_services.h"
#include "cli/uart.h"
#include "tasks/io_path.h"
#include "rebuild_bench_member.h"
#include "stack_bench.h"

namespace {

using memberbench::kBlocks;
using memberbench::kMemberBytes;
constexpr uint64_t kVolumeBytes = 2 * kMemberBytes;

}  // namespace

int main() {
  zkhost::SimOptions o;
  o.machine.board = "ahci";
  o.machine.drives = 5;
  o.machine.drive_size = 256ull << 20;
  o.machine.drive_speed = zksim::DriveSpeed{};  // instant drives: the bench measures the firmware's own cost
  o.machine.cache = true;
  o.machine.data_dir.clear();
  o.scale = zkplat::Clock::kJump;
  auto sim = std::make_unique<zkhost::Simulator>(o);
  if (sim->boot() != 0 || !sim->controller_probed()) {
    std::printf("expand: the machine did not come up\n");
    return 1;
  }
  raidstack_sob_logging = 1;
  auto volume = stackbench::make_volume(*sim, "create 5 0,1,2 192M 128");
  if (!volume) return 1;
  stackbench::run(*sim, "surface delay 0");

  std::atomic<int> failed{0};
  auto pass = [&](const stackbench::Volume& v, bool write, uint64_t bytes) {
    std::vector<uint8_t> data(kBlocks * 512u, 0x5A);
    for (uint64_t lba = 0; lba < bytes / 512; lba += kBlocks) {
      auto r = sim->kernel().scsi().execute(v.host, v.channel, v.id, v.lun,
                                            stackbench::rw10(write, static_cast<uint32_t>(lba), kBlocks),
                                            write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, write ? data : std::vector<uint8_t>{},
                                            write ? 0 : kBlocks * 512u);
      if (!r.completed || r.result) ++failed;
    }
  };
  double write_rate = memberbench::member_model_rate(*sim, true);
  double read_rate = memberbench::member_model_rate(*sim, false);
  if (write_rate < 0 || read_rate < 0) {
    std::printf("expand: a command of the member model failed\n");
    return 1;
  }
  stackbench::on_threads(1, [&](int) { pass(*volume, true, kVolumeBytes); });
  if (failed) {
    std::printf("expand: %d host commands failed\n", failed.load());
    return 1;
  }
  // Each member byte written and read once: the time of the two passes.
  double member_rate = 1 / (1 / write_rate + 1 / read_rate);
  zksim::Medium* added = sim->machine().medium_on_port(3);
  if (!added) {
    std::printf("expand: no drive on port 3\n");
    return 1;
  }
  memberbench::touch_medium(*added);

  auto t0 = stackbench::Clock::now();
  std::string said = stackbench::run(*sim, "expand 0 0,1,2,3");
  if (said.find("expanding U00") == std::string::npos) {
    std::printf("expand: refused: %s", said.c_str());
    return 1;
  }
  while (__atomic_load_n(&IoPathVars.expand_needed, __ATOMIC_ACQUIRE)) {
    if (std::chrono::duration<double>(stackbench::Clock::now() - t0).count() > 600) {
      std::printf("expand: no end within ten minutes\n");
      return 1;
    }
    zkplat::Kernel::running()->sleep(10);  // the machine moves only while the host waits in it
  }
  double expand_s = std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
  double expand_rate = kVolumeBytes / expand_s;
  std::printf("RAID 5 expand of a 192 MiB volume from 3 to 4 drives, host idle: %.1f MB/s; the member's model written "
              "and read sequentially in 1 MiB commands: %.1f MB/s; ratio %.3f (aim 0.25 or better)\n",
              expand_rate / 1e6, member_rate / 1e6, expand_rate / member_rate);
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
