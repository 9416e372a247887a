// One simulated hypervisor kernel: clock, memory, threads, PCI bus,
// interrupts, kernel log, failure injection and the fatal stop. The kernel
// interface functions (printk, msleep, pci_enable_device, ...) act on the
// kernel that is running; there is at most one per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "zkplat/arena.h"
#include "zkplat/chardev.h"
#include "zkplat/clock.h"
#include "zkplat/faults.h"
#include "zkplat/klog.h"
#include "zkplat/pci_bus.h"
#include "zkplat/random.h"
#include "zkplat/scheduler.h"
#include "zkplat/scsi_midlayer.h"
#include "zkplat/serial.h"
#include "zkplat/threads.h"

namespace zkplat {

struct KernelConfig {
  // Firmware seconds per real second while the machine is idle; kJump
  // moves idle time on to the next due entry at once.
  double scale = Clock::kJump;
  int cpus = 4;               // processors the machine presents
  int64_t time_of_day = 0;    // epoch seconds at boot; 0 = a moment of 2020-2029 drawn from the seed
  // The seed of the machine's generator (zkplat::Random): ZK_MODEL_SEED, else 1.
  uint64_t seed = Random::env_seed();
  size_t klog_capacity = 20000;
  // Whether idle time also moves while no host thread is inside (the
  // machine runs on by itself between host calls). Off, time moves only
  // while a host thread waits inside: a run is then a function of its
  // script and seed.
  bool background_time = false;
};

class FatalStop {
 public:
  void record(const std::string& message);
  bool happened() const;
  std::string message() const;
  bool wait(std::chrono::milliseconds timeout) const;
  // Called once, on the stopping thread, after the stop is recorded.
  void set_hook(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool happened_ = false;
  std::string message_;
  std::function<void(const std::string&)> hook_;
};

class Kernel {
 public:
  explicit Kernel(const KernelConfig& cfg = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The running kernel; a kernel call with none running aborts.
  static Kernel& get();
  static Kernel* running();

  KernelLog& klog() { return klog_; }
  Scheduler& sched() { return *sched_; }
  Clock& clock() { return *clock_; }
  Arena& arena() { return *arena_; }
  IrqController& irq() { return *irq_; }
  PciBus& pci() { return *pci_; }
  ScsiMidlayer& scsi() { return scsi_; }
  CharDevices& chardevs() { return chardevs_; }
  ProcFs& procfs() { return procfs_; }
  Faults& faults() { return faults_; }
  Threads& threads() { return *threads_; }
  FatalStop& fatal() { return fatal_; }
  // The machine's one seeded generator.
  Random& random() { return random_; }
  uint64_t seed() const { return random_.seed(); }
  int cpus() const { return cfg_.cpus; }
  SerialKeyboard serial_keyboard;  // the serial console's keys (vmk_SerialGetChar)

  // Host-side conveniences for tests and the simulator. A negative time is
  // none; one beyond the clock's range ends at the end of its range.
  void sleep(int64_t firmware_ms);  // waits for firmware time to pass
  void skip(int64_t firmware_ms) { clock_->skip(ms_to_ns(firmware_ms)); }
  static int64_t ms_to_ns(int64_t ms) {
    return ms <= 0 ? 0 : ms >= Clock::kMaxNs / 1'000'000 ? Clock::kMaxNs : ms * 1'000'000;
  }

 private:
  KernelConfig cfg_;
  Random random_;
  KernelLog klog_;
  Faults faults_;
  FatalStop fatal_;
  ScsiMidlayer scsi_;
  CharDevices chardevs_;
  ProcFs procfs_;
  std::unique_ptr<Scheduler> sched_;
  std::unique_ptr<Arena> arena_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Threads> threads_;
  std::unique_ptr<IrqController> irq_;
  std::unique_ptr<PciBus> pci_;
};

// Parks the calling thread for good (after a fatal stop).
[[noreturn]] void park_forever();

}  // namespace zkplat
