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

#include "raid0_reads.h"

namespace {

using stackbench::Raid0Reads;
constexpr int kReads = 3000;

struct Figures {
  double median, mean, p99;
};

// Microseconds of each call of `read`, in order of size.
template <typename Read>
Figures time_reads(Read read) {
  std::vector<double> us;
  std::mt19937 random(7);
  for (int i = 0; i < kReads; ++i) {
    uint32_t lba = (random() % (Raid0Reads::kSpan / Raid0Reads::kBlocks)) * Raid0Reads::kBlocks;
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
  auto bench = Raid0Reads::make("qd1 reads", 1.0, 1);
  if (!bench) return 1;
  int failed = 0;
  auto stack = [&](uint32_t lba) { failed += !bench->read_stack(lba); };
  auto controller = [&](uint32_t lba) { failed += !bench->read_reference(0, lba); };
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
  return 0;
}
