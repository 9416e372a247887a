// QD1: the latency of one 4 KiB read at a time, with firmware time passing
// at real time while the machine is idle (scale 1), through the whole stack
// to a RAID 0 volume over four memory-backed drives, against the same read
// sent by the same thread straight to an AHCI controller model of the same
// kind (see ahci_reference.h), on the same kernel and clock in the same
// run. Prints the median, mean and 99th percentile of each, a firmware
// tick for scale, and the ratio of the medians (controller / stack).
#include <algorithm>
#include <numeric>
#include <random>

#include "ahci_reference.h"
#include "stack_bench.h"

namespace {

constexpr int kDrives = 4;
constexpr uint64_t kDriveBytes = 256ull << 20;
constexpr int kReads = 3000;
constexpr uint16_t kBlocks = 8;        // 4 KiB
constexpr uint32_t kStrip = 128;       // blocks
constexpr uint32_t kSpan = 64u << 11;  // the first 64 MiB of the volume, in blocks

struct Figures {
  double median, mean, p99;
};

// Microseconds of each call of `read`, in order of size.
template <typename Read>
Figures time_reads(Read read) {
  std::vector<double> us;
  std::mt19937 random(7);
  for (int i = 0; i < kReads; ++i) {
    uint32_t lba = (random() % (kSpan / kBlocks)) * kBlocks;
    auto t0 = stackbench::Clock::now();
    read(lba);
    us.push_back(std::chrono::duration<double, std::micro>(stackbench::Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size()),
          us[us.size() * 99 / 100]};
}

}  // namespace

int main() {
  auto sim = stackbench::boot(kDrives, 1.0);
  if (!sim) {
    std::printf("qd1 reads: the machine did not come up\n");
    return 1;
  }
  auto volume = stackbench::make_volume(*sim, "create 0 0,1,2,3 512M 128");
  if (!volume) return 1;
  std::vector<uint8_t> fill(1 << 20, 0x5A);
  for (uint32_t lba = 0; lba < kSpan; lba += 2048)
    sim->kernel().scsi().execute(volume->host, volume->channel, volume->id, volume->lun,
                                 stackbench::rw10(true, lba, 2048), DMA_TO_DEVICE, fill, 0);
  stackbench::AhciReference reference(sim->kernel(), kDrives, kDriveBytes, 1, kBlocks * 512u);
  reference.fill(kSpan / kDrives + kStrip, 0x5A);

  int failed = 0;
  auto stack = [&](uint32_t lba) {
    auto r = sim->kernel().scsi().execute(volume->host, volume->channel, volume->id, volume->lun,
                                          stackbench::rw10(false, lba, kBlocks), DMA_FROM_DEVICE, {},
                                          kBlocks * 512u);
    if (!r.completed || r.result) ++failed;
  };
  auto controller = [&](uint32_t lba) {
    uint32_t row = lba / (kStrip * kDrives), strip = lba % (kStrip * kDrives) / kStrip;
    if (!reference.read_blocks(0, static_cast<int>(strip), uint64_t(row) * kStrip + lba % kStrip)) ++failed;
  };
  Figures s{}, m{};
  for (int round = 0; round < 2; ++round) {  // the second round is the one printed
    s = time_reads(stack);
    m = time_reads(controller);
  }
  if (failed) {
    std::printf("qd1 reads: %d reads failed\n", failed);
    return 1;
  }
  std::printf("QD1 4 KiB reads at scale 1 (a firmware tick is 10000 us of real time): whole stack RAID 0 median "
              "%.1f us, mean %.1f us, 99%% %.1f us; AHCI controller model alone median %.1f us, mean %.1f us, "
              "99%% %.1f us; ratio of medians %.3f\n",
              s.median, s.mean, s.p99, m.median, m.mean, m.p99, m.median / s.median);
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
