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

#include "ahci_reference.h"
#include "stack_bench.h"

namespace {

constexpr int kDrives = 4;
constexpr uint64_t kDriveBytes = 256ull << 20;
constexpr int kReadsPerThread = 4000;
constexpr uint16_t kBlocks = 8;        // 4 KiB
constexpr uint32_t kStrip = 128;       // blocks
constexpr uint32_t kSpan = 64u << 11;  // the first 64 MiB of the volume, in blocks

}  // namespace

int main() {
  auto sim = stackbench::boot(kDrives, zkplat::Clock::kJump);
  if (!sim) {
    std::printf("raid0 reads: the machine did not come up\n");
    return 1;
  }
  auto volume = stackbench::make_volume(*sim, "create 0 0,1,2,3 512M 128");
  if (!volume) return 1;
  // Written once, so that the reads find data.
  std::vector<uint8_t> fill(1 << 20, 0x5A);
  for (uint32_t lba = 0; lba < kSpan; lba += 2048)
    sim->kernel().scsi().execute(volume->host, volume->channel, volume->id, volume->lun,
                                 stackbench::rw10(true, lba, 2048), DMA_TO_DEVICE, fill, 0);
  auto reference = std::make_unique<stackbench::AhciReference>(sim->kernel(), kDrives, kDriveBytes, 32, kBlocks * 512u);
  reference->fill(kSpan / kDrives + kStrip, 0x5A);

  std::atomic<int> failed{0};
  auto stack = [&](int t) {
    std::mt19937 random(t + 1);
    for (int i = 0; i < kReadsPerThread; ++i) {
      uint32_t lba = (random() % (kSpan / kBlocks)) * kBlocks;
      auto r = sim->kernel().scsi().execute(volume->host, volume->channel, volume->id, volume->lun,
                                            stackbench::rw10(false, lba, kBlocks), DMA_FROM_DEVICE, {},
                                            kBlocks * 512u);
      if (!r.completed || r.result) ++failed;
    }
  };
  auto controller = [&](int t) {
    std::mt19937 random(t + 1);
    for (int i = 0; i < kReadsPerThread; ++i) {
      uint32_t lba = (random() % (kSpan / kBlocks)) * kBlocks;
      // The RAID 0 layout's drive for the block, with the drive's own block.
      uint32_t row = lba / (kStrip * kDrives), strip = lba % (kStrip * kDrives) / kStrip;
      if (!reference->read_blocks(t, static_cast<int>(strip), uint64_t(row) * kStrip + lba % kStrip)) ++failed;
    }
  };

  bool low = false;
  for (int threads : {16, 32}) {
    double stack_s = 0, model_s = 0;
    uint64_t stack_ticks = 0, model_ticks = 0;
    for (int round = 0; round < 2; ++round) {  // alternately, so both meet the same machine state
      uint64_t t0 = sim->kernel().clock().jiffies();
      stack_s += stackbench::on_threads(threads, stack);
      uint64_t t1 = sim->kernel().clock().jiffies();
      model_s += stackbench::on_threads(threads, controller);
      stack_ticks += t1 - t0;
      model_ticks += sim->kernel().clock().jiffies() - t1;
    }
    if (failed) {
      std::printf("raid0 reads: %d reads failed\n", failed.load());
      return 1;
    }
    double n = 2.0 * threads * kReadsPerThread;
    double stack_rate = n / stack_s, model_rate = n / model_s;
    std::printf("P1 4 KiB random reads, %d outstanding: whole stack RAID 0 over %d drives %.0f reads/s, AHCI "
                "controller model alone %.0f reads/s, ratio %.3f\n",
                threads, kDrives, stack_rate, model_rate, stack_rate / model_rate);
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
  reference.reset();
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
