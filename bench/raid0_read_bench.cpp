// P1: 4 KiB random reads of a RAID 0 volume over four memory-backed drives,
// through the whole stack (midlayer, host driver, CISS intake, dispatch,
// RAID 0 mapping, drive queues, AHCI adapter, the AHCI controller and SATA
// drive models), at 16 and at 32 reads outstanding, against the raw HBA
// path: reads sent straight to an AHCI controller model of the same kind
// (command list, PRD, PxSACT and PxCI) and polled for their completion,
// with no firmware and no interrupt, on the same kernel and clock in the
// same run. Both ways of keeping reads outstanding are measured: a thread
// a read, each waiting for its own, and one thread with an asynchronous
// queue (the midlayer's run_queue; the reference polling its slots from
// one thread). Prints the rates, the CPU each read costs (every thread of
// the process), their ratio (stack / raw) and the goal, which the queue is
// held to.
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <semaphore>
#include <thread>
#include <vector>

#include "raid0_reads.h"

namespace {

using stackbench::Raid0Reads;
constexpr int kReadsPerThread = 4000;
constexpr double kGoalReadsPerSecond = 150'000;
constexpr double kGoalCpuUsPerRead = 8;

// What this host charges for one hand-off to a thread asleep in the kernel:
// one thread wakes `threads` others in turn, each waking it back, as a
// machine of one thread of control wakes each reader once its read is done.
// Real time and CPU (every thread) per wake and answer; the reads a second
// a single thread of control could serve at one such wake a read is the
// host's ceiling for a stack whose readers each wait for their own read.
struct WakeFloor {
  double real_us = 0, cpu_us = 0;
};
WakeFloor wake_floor(int threads) {
  constexpr int kRounds = 2000;
  std::vector<std::unique_ptr<std::binary_semaphore>> go;
  for (int i = 0; i < threads; ++i) go.push_back(std::make_unique<std::binary_semaphore>(0));
  std::binary_semaphore back{0};
  double c0 = stackbench::cpu_seconds();
  double s = stackbench::on_threads(threads + 1, [&](int t) {
    if (t < threads) {
      for (int k = 0; k < kRounds; ++k) {
        go[t]->acquire();
        back.release();
      }
      return;
    }
    for (int k = 0; k < kRounds; ++k)
      for (int i = 0; i < threads; ++i) {
        go[i]->release();
        back.acquire();
      }
  });
  double n = double(threads) * kRounds;
  return {s / n * 1e6, (stackbench::cpu_seconds() - c0) / n * 1e6};
}

}  // namespace

int main() {
  auto bench = Raid0Reads::make("raid0 reads", zkplat::Clock::kJump, 32, true);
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

  bool short_of_goal = false;
  double floor_us = 0;
  for (int threads : {16, 32}) {
    double stack_s = 0, model_s = 0, stack_cpu = 0, model_cpu = 0;
    uint64_t stack_ticks = 0, model_ticks = 0;
    for (int round = 0; round < 2; ++round) {  // alternately, so both meet the same machine state
      uint64_t t0 = sim.kernel().clock().jiffies();
      double c0 = stackbench::cpu_seconds();
      stack_s += stackbench::on_threads(threads, stack);
      uint64_t t1 = sim.kernel().clock().jiffies();
      double c1 = stackbench::cpu_seconds();
      model_s += stackbench::on_threads(threads, controller);
      stack_cpu += c1 - c0;
      model_cpu += stackbench::cpu_seconds() - c1;
      stack_ticks += t1 - t0;
      model_ticks += sim.kernel().clock().jiffies() - t1;
    }
    if (failed) {
      std::printf("raid0 reads: %d reads failed\n", failed.load());
      return 1;
    }
    double n = 2.0 * threads * kReadsPerThread;
    double stack_rate = n / stack_s, model_rate = n / model_s;
    double stack_us = stack_cpu / n * 1e6, model_us = model_cpu / n * 1e6;
    std::printf("P1 4 KiB random reads, %d outstanding: whole stack RAID 0 over %d drives %.0f reads/s "
                "(%.1f us CPU a read), raw HBA path (AHCI model polled) %.0f reads/s (%.1f us CPU a read), "
                "ratio %.3f; goal %.0f reads/s at %.0f us CPU a read\n",
                threads, Raid0Reads::kDrives, stack_rate, stack_us, model_rate, model_us, stack_rate / model_rate,
                kGoalReadsPerSecond, kGoalCpuUsPerRead);
    std::printf("   firmware time that passed (idle moments jump it to the next tick): whole stack %.1f s, "
                "raw path %.1f s\n",
                stack_ticks / 100.0, model_ticks / 100.0);

    // The same number of reads from one thread that keeps `threads` of them
    // outstanding (a host's asynchronous queue), against the reference
    // driven the same way.
    std::vector<uint32_t> lbas(static_cast<size_t>(n / 2));
    std::mt19937 random(threads);
    for (auto& lba : lbas) lba = (random() % (Raid0Reads::kSpan / Raid0Reads::kBlocks)) * Raid0Reads::kBlocks;
    auto lba_of = [&](size_t i) { return lbas[i]; };
    double queue_s = 0, queue_model_s = 0, queue_cpu = 0, queue_model_cpu = 0;
    for (int round = 0; round < 2; ++round) {
      double c0 = stackbench::cpu_seconds();
      auto t0 = std::chrono::steady_clock::now();
      if (bench->read_stack_queue(static_cast<unsigned>(threads), lbas.size(), lba_of)) ++failed;
      auto t1 = std::chrono::steady_clock::now();
      double c1 = stackbench::cpu_seconds();
      if (!bench->read_reference_queue(threads, lbas.size(), lba_of)) ++failed;
      auto t2 = std::chrono::steady_clock::now();
      queue_s += std::chrono::duration<double>(t1 - t0).count();
      queue_model_s += std::chrono::duration<double>(t2 - t1).count();
      queue_cpu += c1 - c0;
      queue_model_cpu += stackbench::cpu_seconds() - c1;
    }
    if (failed) {
      std::printf("raid0 reads: %d reads failed in the queue\n", failed.load());
      return 1;
    }
    double queue_rate = n / queue_s, queue_model_rate = n / queue_model_s;
    double queue_us = queue_cpu / n * 1e6, queue_model_us = queue_model_cpu / n * 1e6;
    std::printf("P1 4 KiB random reads, %d outstanding from one thread (an asynchronous queue): whole stack "
                "%.0f reads/s (%.1f us CPU a read), raw HBA path (AHCI model polled, one thread) %.0f reads/s "
                "(%.1f us CPU a read), ratio %.3f; goal %.0f reads/s at %.0f us CPU a read\n",
                threads, queue_rate, queue_us, queue_model_rate, queue_model_us, queue_rate / queue_model_rate,
                kGoalReadsPerSecond, kGoalCpuUsPerRead);
    short_of_goal = short_of_goal || queue_rate < kGoalReadsPerSecond || queue_us > kGoalCpuUsPerRead;
    WakeFloor floor = wake_floor(threads);
    floor_us = floor.real_us;
    std::printf("   this host's floor: waking one of %d threads asleep and being woken back costs %.1f us real, "
                "%.1f us CPU; at one such wake a read one thread of control serves at most %.0f reads/s\n",
                threads, floor.real_us, floor.cpu_us, 1e6 / floor.real_us);
  }
  // A thread a read waits asleep for its own read, and the machine's one
  // thread of control wakes it (and hands itself over) at least once a
  // read: the wakes, not the firmware's own code, bound that rate. The
  // queue wakes nobody.
  std::printf("   with a thread a read, every read costs at least one wake of %.1f us on this host; the queue "
              "costs none\n",
              floor_us);
  if (short_of_goal) std::printf("P1 short of its goal from one thread with an asynchronous queue\n");
  return 0;
}
