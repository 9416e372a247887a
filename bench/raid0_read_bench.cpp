// 4 KiB random reads of a RAID 0 volume over four memory-backed drives,
// through the whole stack (midlayer, host driver, CISS intake, dispatch,
// RAID 0 mapping, drive queues, AHCI adapter, AHCI controller and SATA drive
// models), against the same reads made on the drive models themselves (READ
// DMA EXT run by each SATA drive, no RAID stack) on the same threads in the
// same run. Prints both rates and their ratio (stack / models).
#include <atomic>
#include <random>

#include "machine/machine.h"
#include "sata/sata_drive.h"
#include "stack_bench.h"

namespace {

constexpr int kDrives = 4;
constexpr int kThreads = 16;
constexpr int kReadsPerThread = 4000;
constexpr uint16_t kBlocks = 8;  // 4 KiB
constexpr uint32_t kSpan = 64u << 11;  // the first 64 MiB of the volume, in blocks

}  // namespace

int main() {
  // A high clock scale: the PARSE task yields a tick between its passes, and
  // reads that meet that yield would measure the tick, not the stack.
  auto sim = stackbench::boot(kDrives, 1000);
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
  auto models = [&](int t) {
    std::mt19937 random(t + 1);
    std::vector<uint8_t> in;
    for (int i = 0; i < kReadsPerThread; ++i) {
      uint32_t lba = (random() % (kSpan / kBlocks)) * kBlocks;
      // The RAID 0 layout's drive for the block, with the drive's own block.
      uint32_t row = lba / (128 * kDrives), strip = lba % (128 * kDrives) / 128;
      zksim::SataCommand c;
      c.tf.command = zksim::ata::kReadDmaExt;
      c.tf.count = kBlocks;
      c.tf.lba = uint64_t(row) * 128 + lba % 128;
      c.tf.device = 0x40;
      in.clear();
      auto res = sim->machine().sata_drive(static_cast<int>(strip))->execute(c, {}, in);
      if (res.regs.status & zksim::ata::kErr) ++failed;
    }
  };

  double stack_s = 0, model_s = 0;
  for (int round = 0; round < 2; ++round) {  // alternately, so both meet the same machine state
    stack_s += stackbench::on_threads(kThreads, stack);
    model_s += stackbench::on_threads(kThreads, models);
  }
  if (failed) {
    std::printf("raid0 reads: %d reads failed\n", failed.load());
    return 1;
  }
  double n = 2.0 * kThreads * kReadsPerThread;
  double stack_rate = n / stack_s, model_rate = n / model_s;
  std::printf("4 KiB random reads, %d threads: whole stack RAID 0 over %d drives %.0f reads/s, drive models alone "
              "%.0f reads/s, ratio %.3f\n",
              kThreads, kDrives, stack_rate, model_rate, stack_rate / model_rate);
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
