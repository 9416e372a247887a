// SAS drive reads through the whole stack: a RAID 0 volume over four SAS
// disks in the expander's bays (the SAS adapter layer, the MPI message
// unit model, the SAS disk model), against the same volume over four AHCI
// drives measured in the same run as the reference. 4 KiB random reads at
// 16 outstanding (one a thread) and 1 MiB sequential reads at 4
// outstanding, the two machines measured alternately in three rounds.
// Prints both mean rates and their ratio (SAS / AHCI).
#include <atomic>
#include <random>

#include "stack_bench.h"

namespace {

using namespace stackbench;

constexpr int kDrives = 4;
constexpr uint64_t kDriveBytes = 256ull << 20;
constexpr uint32_t kSpan = 64u << 11;  // the first 64 MiB of the volume, in blocks
constexpr int kRandomThreads = 16, kRandomEach = 3000;
constexpr int kSequentialThreads = 4, kSequentialEach = 64;
constexpr uint16_t kSmall = 8, kLarge = 2048;  // 4 KiB, 1 MiB

struct Rates {
  double random = 0, sequential = 0;
};

std::unique_ptr<zkhost::Simulator> boot_board(const std::string& board) {
  zkhost::SimOptions o;
  o.machine.board = board;
  o.machine.drives = kDrives;
  o.machine.drive_size = kDriveBytes;
  o.machine.drive_speed = zksim::DriveSpeed{};  // instant drives: the bench measures the firmware's own cost
  o.machine.data_dir.clear();
  o.scale = zkplat::Clock::kJump;
  auto sim = std::make_unique<zkhost::Simulator>(o);
  if (sim->boot() != 0 || !sim->controller_probed()) return nullptr;
  return sim;
}

// Boots the board, makes the RAID 0 volume, writes its first 64 MiB and
// measures both kinds of read; nullopt when anything failed.
std::optional<Rates> measure(const std::string& board, const std::string& drives) {
  auto sim = boot_board(board);
  if (!sim) {
    std::printf("sas reads: the %s machine did not come up\n", board.c_str());
    return std::nullopt;
  }
  auto volume = make_volume(*sim, "create 0 " + drives + " 512M 128");
  if (!volume) return std::nullopt;
  run(*sim, "surface delay 0");  // no surface pass competes with the reads
  auto& scsi = sim->kernel().scsi();
  std::vector<uint8_t> fill(1 << 20, 0x5A);
  for (uint32_t lba = 0; lba < kSpan; lba += kLarge)
    scsi.execute(volume->host, volume->channel, volume->id, volume->lun, rw10(true, lba, kLarge), DMA_TO_DEVICE, fill,
                 0);
  std::atomic<int> failed{0};
  auto read = [&](uint32_t lba, uint16_t blocks) {
    auto r = scsi.execute(volume->host, volume->channel, volume->id, volume->lun, rw10(false, lba, blocks),
                          DMA_FROM_DEVICE, {}, blocks * 512u);
    if (!r.completed || r.result) ++failed;
  };
  Rates rates;
  double s = on_threads(kRandomThreads, [&](int t) {
    std::mt19937 random(t + 1);
    for (int i = 0; i < kRandomEach; ++i) read((random() % (kSpan / kSmall)) * kSmall, kSmall);
  });
  rates.random = kRandomThreads * kRandomEach / s;
  s = on_threads(kSequentialThreads, [&](int t) {
    // Each thread its own quarter of the span, front to back, again and again.
    const uint32_t quarter = kSpan / kSequentialThreads;
    for (int i = 0; i < kSequentialEach; ++i) read(t * quarter + (i * kLarge) % quarter, kLarge);
  });
  rates.sequential = kSequentialThreads * kSequentialEach / s;
  std::ostringstream bye;
  sim->shutdown(bye);
  if (failed) {
    std::printf("sas reads: %d reads failed on the %s machine\n", failed.load(), board.c_str());
    return std::nullopt;
  }
  return rates;
}

}  // namespace

int main() {
  // Alternately, three rounds each, so that both meet the same load on the
  // host; the rates are the rounds' means.
  Rates ahci_sum, sas_sum;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    auto a = measure("ahci", "0,1,2,3");
    if (!a) return 1;
    auto s = measure("sas", "8,9,10,11");
    if (!s) return 1;
    ahci_sum.random += a->random / kRounds;
    ahci_sum.sequential += a->sequential / kRounds;
    sas_sum.random += s->random / kRounds;
    sas_sum.sequential += s->sequential / kRounds;
  }
  const Rates* ahci = &ahci_sum;
  const Rates* sas = &sas_sum;
  double random_ratio = sas->random / ahci->random, sequential_ratio = sas->sequential / ahci->sequential;
  std::printf("SAS 4 KiB random reads, %d outstanding: RAID 0 over %d SAS disks %.0f reads/s, over %d AHCI drives "
              "%.0f reads/s, ratio %.3f\n",
              kRandomThreads, kDrives, sas->random, kDrives, ahci->random, random_ratio);
  std::printf("SAS 1 MiB sequential reads, %d outstanding: RAID 0 over %d SAS disks %.1f MiB/s, over %d AHCI drives "
              "%.1f MiB/s, ratio %.3f\n",
              kSequentialThreads, kDrives, sas->sequential, kDrives, ahci->sequential, sequential_ratio);
  if (random_ratio < 0.5 || sequential_ratio < 0.5)
    std::printf("SAS below 0.5 of AHCI. What the SAS path does beyond the AHCI one for each read: the MPI frame "
                "and its chain frames built by the firmware, a round of the IOC model's thread (which takes the "
                "model's one lock and copies the list and the data by DMA), and an address reply or a success "
                "descriptor drained by the DPC; profile both runs to see which of these has grown\n");
  return 0;
}
