// The machine of the RAID 0 read benches: a RAID 0 volume over four
// memory-backed drives, its first 64 MiB written once so that reads find
// data, and beside it the AHCI controller model alone (ahci_reference.h)
// holding the same data where the volume's layout puts it. read_stack and
// read_reference send one 4 KiB read of volume block `lba`, each its own
// way; both return false when the read failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ahci_reference.h"
#include "stack_bench.h"

namespace stackbench {

class Raid0Reads {
 public:
  static constexpr int kDrives = 4;
  static constexpr uint64_t kDriveBytes = 256ull << 20;
  static constexpr uint16_t kBlocks = 8;        // 4 KiB
  static constexpr uint32_t kStrip = 128;       // blocks
  static constexpr uint32_t kSpan = 64u << 11;  // the first 64 MiB of the volume, in blocks

  // Boots at `scale`; `threads` is how many threads the reference serves,
  // polling its completions when `polled` (else through its interrupt).
  // nullopt (after a line saying why) when the machine does not come up.
  static std::unique_ptr<Raid0Reads> make(const char* name, double scale, int threads, bool polled = false) {
    auto sim = boot(kDrives, scale);
    if (!sim) {
      std::printf("%s: the machine did not come up\n", name);
      return nullptr;
    }
    auto volume = make_volume(*sim, "create 0 0,1,2,3 512M 128");
    if (!volume) return nullptr;
    std::vector<uint8_t> fill(1 << 20, 0x5A);
    for (uint32_t lba = 0; lba < kSpan; lba += 2048)
      sim->kernel().scsi().execute(volume->host, volume->channel, volume->id, volume->lun, rw10(true, lba, 2048),
                                   DMA_TO_DEVICE, fill, 0);
    std::unique_ptr<Raid0Reads> r(new Raid0Reads(std::move(sim), *volume));
    r->reference_ = std::make_unique<AhciReference>(r->sim_->kernel(), kDrives, kDriveBytes, threads, kBlocks * 512u, polled);
    r->reference_->fill(kSpan / kDrives + kStrip, 0x5A);
    return r;
  }

  ~Raid0Reads() {
    reference_.reset();
    std::ostringstream bye;
    sim_->shutdown(bye);
  }

  zkhost::Simulator& sim() { return *sim_; }

  bool read_stack(uint32_t lba) {
    auto r = sim_->kernel().scsi().execute(volume_.host, volume_.channel, volume_.id, volume_.lun,
                                           rw10(false, lba, kBlocks), DMA_FROM_DEVICE, {}, kBlocks * 512u);
    return r.completed && !r.result;
  }

  // Reads from this one thread with `depth` outstanding through the
  // midlayer's asynchronous queue: read i of volume block lba_of(i). The
  // reads that failed.
  size_t read_stack_queue(unsigned depth, size_t count, const std::function<uint32_t(size_t)>& lba_of) {
    size_t failed = 0;
    sim_->kernel().scsi().run_queue(
        volume_.host, volume_.channel, volume_.id, volume_.lun, depth, count,
        [&](size_t i) {
          return zkplat::ScsiMidlayer::QueuedCommand{rw10(false, lba_of(i), kBlocks), DMA_FROM_DEVICE, {},
                                                      kBlocks * 512u};
        },
        [&](size_t, zkplat::ScsiResult&& r) { failed += !r.completed || r.result; });
    return failed;
  }
  // The same reads of the reference, polled, from this one thread.
  bool read_reference_queue(int depth, size_t count, const std::function<uint32_t(size_t)>& lba_of) {
    return reference_->read_queue(depth, count, [&](size_t i) {
      uint32_t lba = lba_of(i);
      uint32_t row = lba / (kStrip * kDrives), strip = lba % (kStrip * kDrives) / kStrip;
      return std::pair<int, uint64_t>(static_cast<int>(strip), uint64_t(row) * kStrip + lba % kStrip);
    });
  }

  // The RAID 0 layout's drive for the block, with the drive's own block,
  // read by reference thread `thread`.
  bool read_reference(int thread, uint32_t lba) {
    uint32_t row = lba / (kStrip * kDrives), strip = lba % (kStrip * kDrives) / kStrip;
    return reference_->read_blocks(thread, static_cast<int>(strip), uint64_t(row) * kStrip + lba % kStrip);
  }

 private:
  Raid0Reads(std::unique_ptr<zkhost::Simulator> sim, Volume volume) : sim_(std::move(sim)), volume_(volume) {}

  std::unique_ptr<zkhost::Simulator> sim_;
  Volume volume_;
  std::unique_ptr<AhciReference> reference_;
};

}  // namespace stackbench
