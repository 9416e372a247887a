// What the rebuild, RPI and surface benchmarks share: the machine (five
// 256 MiB drives, firmware time jumping), the references they are measured
// against (a 96 MiB member written or read sequentially in 1 MiB commands
// through the whole stack, or by the member's model alone), and a wait for
// the firmware's console lines.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ahci_reference.h"
#include "cli/uart.h"
#include "stack_bench.h"

namespace memberbench {

constexpr uint32_t kBlocks = 2048;  // 1 MiB
constexpr uint64_t kMemberBytes = 96ull << 20;

// The machine with the firmware's console lines in the kernel log; null
// (and a line saying so) when it does not come up.
inline std::unique_ptr<zkhost::Simulator> boot(const char* name) {
  auto sim = stackbench::boot(5, zkplat::Clock::kJump);
  if (!sim) {
    std::printf("%s: the machine did not come up\n", name);
    return nullptr;
  }
  raidstack_sob_logging = 1;
  return sim;
}

inline bool klog_has(zkhost::Simulator& sim, const std::string& text) { return sim.kernel().klog().contains(text); }

// Seconds until the condition holds, or a negative number after ten minutes.
inline double time_until(const std::function<bool()>& done) {
  auto t0 = stackbench::Clock::now();
  while (!done()) {
    if (std::chrono::duration<double>(stackbench::Clock::now() - t0).count() > 600) return -1;
    zkplat::Kernel::running()->sleep(10);  // the machine moves only while the host waits in it
  }
  return std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
}

// Seconds to write (or read) `bytes` of the volume from its start in 1 MiB
// commands, counting the commands that fail.
inline double sequential(zkhost::Simulator& sim, const stackbench::Volume& v, bool write, uint64_t bytes,
                         std::atomic<int>& failed, uint8_t fill = 0x5A) {
  return stackbench::on_threads(1, [&](int) {
    std::vector<uint8_t> data(kBlocks * 512u, fill);
    for (uint64_t lba = 0; lba < bytes / 512; lba += kBlocks) {
      auto r = sim.kernel().scsi().execute(v.host, v.channel, v.id, v.lun,
                                           stackbench::rw10(write, static_cast<uint32_t>(lba), kBlocks),
                                           write ? DMA_TO_DEVICE : DMA_FROM_DEVICE,
                                           write ? data : std::vector<uint8_t>{}, write ? 0 : kBlocks * 512u);
      if (!r.completed || r.result) ++failed;
    }
  });
}

// Bytes a second at which a member's own model (a memory-backed drive of
// the machine's size behind an AHCI controller model on the same kernel,
// with no firmware) writes or reads its first 96 MiB in 1 MiB commands, one
// at a time, polled: the best of three passes, each some milliseconds
// long. Its memory has its pages before the timed passes, so the figure is
// the model's and not the first touch of the host's memory. Negative when
// a command fails.
inline double member_model_rate(zkhost::Simulator& sim, bool write) {
  stackbench::AhciReference member(sim.kernel(), 1, 256ull << 20, 1, kBlocks * 512u, true);
  member.fill(kMemberBytes / 512, 0x5A);
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto t0 = stackbench::Clock::now();
    for (uint64_t lba = 0; lba < kMemberBytes / 512; lba += kBlocks)
      if (!(write ? member.write_blocks(0, 0, lba) : member.read_blocks(0, 0, lba))) return -1;
    best = std::max(best, kMemberBytes / std::chrono::duration<double>(stackbench::Clock::now() - t0).count());
  }
  return best;
}

// Gives all of a drive's memory its pages, as the references' drives have
// theirs, so that background work that writes it is measured by what the
// firmware and the models do rather than by the host's first touch of it.
inline void touch_medium(zksim::Medium& m) {
  std::vector<uint8_t> old(kBlocks * 512u, 0xC3);
  for (uint64_t lba = 0; lba < m.blocks(); lba += kBlocks)
    m.write(lba, std::min<uint64_t>(kBlocks, m.blocks() - lba), old.data());
}

}  // namespace memberbench
