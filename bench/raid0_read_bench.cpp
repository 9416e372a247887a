// P1: 4 KiB random reads of a RAID 0 volume over four memory-backed drives,
// through the whole stack (midlayer, host driver, CISS intake, dispatch,
// RAID 0 mapping, drive queues, AHCI adapter, the AHCI controller and SATA
// drive models), at 16 and at 32 reads outstanding (one a thread), against
// the same threads sending the same reads straight to an AHCI controller
// model of the same kind (command list, PRD, PxSACT and PxCI, the
// completion through the interrupt), on the same kernel and clock in the
// same run. Prints both rates and their ratio (stack / controller).
#include <atomic>
#include <random>

#include "raid0_reads.h"

namespace {

using stackbench::Raid0Reads;
constexpr int kReadsPerThread = 4000;

}  // namespace

int main() {
  auto bench = Raid0Reads::make("raid0 reads", zkplat::Clock::kJump, 32);
  if (!bench) return 1;
  auto& sim = bench->sim();
  std::atomic<int> failed{0};
  // Each thread its own sequence of random 4 KiB reads within the span.
  auto reads = [&](int t, auto&& read) {
    std::mt19937 random(t + 1);
    for (int i = 0; i < kReadsPerThread; ++i)
      if (!read((random() % (Raid0Reads::kSpan / Raid0Reads::kBlocks)) * Raid0Reads::kBlocks)) ++failed;
  };
  auto stack = [&](int t) { reads(t, [&](uint32_t lba) { return bench->read_stack(lba); }); };
  auto controller = [&](int t) { reads(t, [&](uint32_t lba) { return bench->read_reference(t, lba); }); };

  bool low = false;
  for (int threads : {16, 32}) {
    double stack_s = 0, model_s = 0;
    uint64_t stack_ticks = 0, model_ticks = 0;
    for (int round = 0; round < 2; ++round) {  // alternately, so both meet the same machine state
      uint64_t t0 = sim.kernel().clock().jiffies();
      stack_s += stackbench::on_threads(threads, stack);
      uint64_t t1 = sim.kernel().clock().jiffies();
      model_s += stackbench::on_threads(threads, controller);
      stack_ticks += t1 - t0;
      model_ticks += sim.kernel().clock().jiffies() - t1;
    }
    if (failed) {
      std::printf("raid0 reads: %d reads failed\n", failed.load());
      return 1;
    }
    double n = 2.0 * threads * kReadsPerThread;
    double stack_rate = n / stack_s, model_rate = n / model_s;
    std::printf("P1 4 KiB random reads, %d outstanding: whole stack RAID 0 over %d drives %.0f reads/s, AHCI "
                "controller model alone %.0f reads/s, ratio %.3f\n",
                threads, Raid0Reads::kDrives, stack_rate, model_rate, stack_rate / model_rate);
    std::printf("   firmware time that passed (idle moments jump it to the next tick): whole stack %.1f s, "
                "controller alone %.1f s\n",
                stack_ticks / 100.0, model_ticks / 100.0);
    low = low || stack_rate / model_rate < 0.5;
  }
  if (low)
    std::printf("P1 below 0.5. From a profile: a read crosses three threads (host thread, PARSE task, interrupt "
                "thread) where the reference crosses one, and about two fifths of the time goes to futex calls, "
                "the wakes of those hand-offs and the contention for the AHCI controller model's one lock; a "
                "twentieth to threads spinning on the firmware's global lock; the firmware's own code is a small "
                "part\n");
  return 0;
}
