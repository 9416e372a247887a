// A one-pass overwrite erase of a whole 256 MiB drive that belongs to no
// volume, host idle, against the rate at which the host writes one drive
// sequentially through the whole stack (1 MiB writes to a single-drive
// volume), both measured in the same run on the same machine. Prints both
// rates and their ratio (erase / host write; the aim is 0.25 or better).
#include <algorithm>
#include <vector>

#include "media/medium.h"
#include "rebuild_bench_member.h"

using memberbench::kMemberBytes;
using memberbench::klog_has;

int main() {
  auto sim = memberbench::boot("erase");
  if (!sim) return 1;
  auto single = stackbench::make_volume(*sim, "create 0 4 96M 128");
  if (!single) return 1;
  stackbench::run(*sim, "surface delay 0");

  std::atomic<int> failed{0};
  memberbench::sequential(*sim, *single, true, kMemberBytes, failed);  // gives the drive's memory its pages
  double write_s = memberbench::sequential(*sim, *single, true, kMemberBytes, failed);
  if (failed) {
    std::printf("erase: %d host writes failed\n", failed.load());
    return 1;
  }
  double write_rate = kMemberBytes / write_s;

  // The erased drive's memory gets its pages first too, as the reference's
  // drive did, so that both measure the firmware and not the first touch of
  // the model's memory (which costs more than the erase itself).
  const double drive_bytes = 256.0 * (1 << 20);
  zksim::Medium* erased = sim->machine().medium_on_port(3);
  if (!erased) {
    std::printf("erase: no drive on port 3\n");
    return 1;
  }
  {
    std::vector<uint8_t> old(memberbench::kBlocks * 512u, 0xA5);
    for (uint64_t lba = 0; lba < erased->blocks(); lba += memberbench::kBlocks)
      erased->write(lba, std::min<uint64_t>(memberbench::kBlocks, erased->blocks() - lba), old.data());
  }
  stackbench::run(*sim, "erase drive 3 pattern 1");
  double erase_s = memberbench::time_until([&] { return klog_has(*sim, "D003 Physical drive erase complete"); });
  if (erase_s < 0) {
    std::printf("erase: no end within ten minutes\n");
    return 1;
  }
  double erase_rate = drive_bytes / erase_s;
  std::printf("One-pass erase of a free 256 MiB drive, host idle: %.1f MB/s; one drive written sequentially in "
              "1 MiB host writes: %.1f MB/s; ratio %.3f (aim 0.25 or better)\n",
              erase_rate / 1e6, write_rate / 1e6, erase_rate / write_rate);
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
