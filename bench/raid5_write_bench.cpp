// 1 MiB sequential full-stripe writes to a RAID 5 volume through the whole
// stack, against the bound a memory copy sets: memcpy's bandwidth on 1 MiB
// pieces streaming through memory, measured in the same run, times
// (n - 1) / n for n drives (of every n strips written, n - 1 carry the
// host's data). The stack is given 2, 4 and 8 writes outstanding, a thread
// a write and then from one thread with an asynchronous queue; prints each,
// and the best of each way against the bound (stack / bound).
// As the read bench, it runs at the jump pace, and with surface analysis
// off, so that no background work of the firmware shares the machine with
// the writes.
#include <atomic>
#include <cstring>
#include <functional>

#include "stack_bench.h"

namespace {

constexpr int kDrives = 5;
constexpr uint16_t kStrip = 128;                                  // 64 KiB strips
constexpr uint32_t kRowBlocks = kStrip * (kDrives - 1);           // 256 KiB of data a row
constexpr uint32_t kWriteBlocks = 2048;                           // 1 MiB: four whole rows
constexpr int kWritesPerRound = 192;  // 192 MiB of the volume, split among the threads
static_assert(kWriteBlocks % kRowBlocks == 0, "writes are whole stripes");

// memcpy of 1 MiB pieces streaming through memory (areas far larger than
// the caches, as the volume's data is): bytes per second, best of the runs.
double memcpy_rate() {
  constexpr size_t piece = 1 << 20, area = 256u << 20;
  std::vector<uint8_t> a(area, 1), b(area, 2);
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = stackbench::Clock::now();
    for (size_t at = 0; at < area; at += piece) std::memcpy(b.data() + at, a.data() + at, piece);
    double s = std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
    best = std::max(best, area / s);
    a[round] = b[area - 1 - round];
  }
  return best;
}

}  // namespace

int main() {
  auto sim = stackbench::boot(kDrives, zkplat::Clock::kJump);
  if (!sim) {
    std::printf("raid5 writes: the machine did not come up\n");
    return 1;
  }
  auto volume = stackbench::make_volume(*sim, "create 5 0,1,2,3,4 512M 128");
  if (!volume) return 1;
  // Surface analysis (and with it the background parity initialisation)
  // stays off: full-stripe writes make their parity whole by themselves.
  if (stackbench::run(*sim, "surface delay 0") != "surface delay 0\n") {
    std::printf("raid5 writes: surface analysis could not be turned off\n");
    return 1;
  }

  std::atomic<int> failed{0};
  int threads = 2;
  auto writes = [&](int t) {
    std::vector<uint8_t> data(kWriteBlocks * 512u, static_cast<uint8_t>(0x30 + t));
    // Each thread writes its own run of the volume, 1 MiB after 1 MiB.
    int per_thread = kWritesPerRound / threads;
    uint32_t lba = static_cast<uint32_t>(t) * static_cast<uint32_t>(per_thread) * kWriteBlocks;
    for (int i = 0; i < per_thread; ++i, lba += kWriteBlocks) {
      auto r = sim->kernel().scsi().execute(volume->host, volume->channel, volume->id, volume->lun,
                                            stackbench::rw10(true, lba, kWriteBlocks), DMA_TO_DEVICE, data, 0);
      if (!r.completed || r.result) ++failed;
    }
  };
  // The first pass gives the drives' memory its pages; the rounds after it
  // are measured.
  stackbench::on_threads(threads, writes);
  double bound = 0;
  // Two measured rounds at 2, 4 and 8 writes outstanding, one way of
  // keeping them so; prints each and gives the best rate and its depth
  // (a negative rate when a write failed).
  auto best_of = [&](const char* way, const std::function<double(int)>& round, int* best_depth) {
    double best_rate = 0;
    for (int depth : {2, 4, 8}) {
      double stack_s = 0;
      for (int r = 0; r < 2; ++r) {
        bound = std::max(bound, memcpy_rate() * (kDrives - 1) / kDrives);
        stack_s += round(depth);
      }
      if (failed) {
        std::printf("raid5 writes: %d writes failed (%s)\n", failed.load(), way);
        return -1.0;
      }
      double rate = 2.0 * kWritesPerRound * kWriteBlocks * 512.0 / stack_s;
      std::printf("1 MiB full-stripe writes, RAID 5 over %d drives, %d outstanding, %s: whole stack %.2f GB/s\n",
                  kDrives, depth, way, rate / 1e9);
      if (rate > best_rate) {
        best_rate = rate;
        *best_depth = depth;
      }
    }
    return best_rate;
  };
  int best_threads = 2, best_depth = 2;
  double best = best_of("a thread a write", [&](int depth) {
    threads = depth;
    return stackbench::on_threads(threads, writes);
  }, &best_threads);
  if (best < 0) return 1;
  // The same writes from one thread with an asynchronous queue.
  const std::vector<uint8_t> queue_data(kWriteBlocks * 512u, 0x3F);
  double best_queue = best_of("from one thread with a queue", [&](int depth) {
    auto t0 = stackbench::Clock::now();
    sim->kernel().scsi().run_queue(
        volume->host, volume->channel, volume->id, volume->lun, static_cast<unsigned>(depth), kWritesPerRound,
        [&](size_t i) {
          return zkplat::ScsiMidlayer::QueuedCommand{
              stackbench::rw10(true, static_cast<uint32_t>(i) * kWriteBlocks, kWriteBlocks), DMA_TO_DEVICE,
              queue_data, 0};
        },
        [&](size_t, zkplat::ScsiResult&& r) {
          if (!r.completed || r.result) ++failed;
        });
    return std::chrono::duration<double>(stackbench::Clock::now() - t0).count();
  }, &best_depth);
  if (best_queue < 0) return 1;
  std::printf("P2 1 MiB full-stripe writes, RAID 5 over %d drives: whole stack at its best (%d outstanding, a "
              "thread a write) %.2f GB/s, (%d outstanding from one thread with a queue) %.2f GB/s, memcpy bound "
              "x (n-1)/n %.2f GB/s, ratio %.3f and %.3f\n",
              kDrives, best_threads, best / 1e9, best_depth, best_queue / 1e9, bound / 1e9, best / bound,
              best_queue / bound);
  best = std::max(best, best_queue);
  if (best / bound < 0.3)
    std::printf("P2 short of its goal of 0.3. From a profile: the machine's one thread of control maps each "
                "stripe, copies and XORs its data and runs the drives' own copies, one stripe after the other; "
                "with a thread a write, the rest is the hand-offs between the writing threads and the machine\n");
  std::ostringstream bye;
  sim->shutdown(bye);
  return 0;
}
