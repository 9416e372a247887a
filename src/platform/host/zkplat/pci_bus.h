// The PCI bus: functions with configuration space, BARs and interrupt
// capabilities, drivers with probe/remove/shutdown, and interrupt delivery on
// the interrupt thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/interrupt.h"
#include "kernel/pci.h"
#include "zkplat/arena.h"
#include "zkplat/clock.h"

namespace zkplat {

struct PciIds {
  uint16_t vendor = 0, device = 0;
  uint16_t ss_vendor = 0, ss_device = 0;
  uint8_t revision = 0;
  uint32_t class_code = 0x010400;  // mass storage, RAID
};

struct BarSpec {
  enum class Kind { None, Register, Memory };
  Kind kind = Kind::None;
  uint64_t size = 0;
  bool is64 = false;
  bool prefetch = false;
  MmioHandler* regs = nullptr;  // Register
  int fd = -1;                  // Memory: the model's backing file (or RAM when -1)
  uint64_t fd_offset = 0;
};

// Failures a test can inject into the kernel calls on one function.
struct PciFaults {
  bool enable_device = false;
  bool request_regions = false;
  bool dma_mask_64 = false;
  bool dma_mask_32 = false;
  bool no_memory_decode = false;  // enabling leaves memory decoding off
  int msix_limit = -1;            // at most this many MSI-X vectors (positive answer)
  int msix_error = 0;             // negative errno from pci_enable_msix
  int msi_error = 0;              // negative errno from pci_enable_msi
  std::set<int> refuse_msix_entries;  // request_irq refuses these MSI-X entries
  bool refuse_all_msix = false;
  bool refuse_msi_irq = false;
  bool refuse_line_irq = false;
};

class IrqController;

class PciFunction {
 public:
  PciFunction(std::string name, const PciIds& ids);
  virtual ~PciFunction();
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  const std::string& name() const { return name_; }
  const PciIds& ids() const { return ids_; }
  void set_bar(int index, const BarSpec& bar);
  void add_msi_capability();
  void add_msix_capability(int table_size);
  // A PCI Express capability whose link status reports the speed code
  // (1 2.5, 2 5.0, 3 8.0 GT/s), the lane count and the de-emphasis level
  // (Link Status 2 bit 0: -3.5 dB).
  void add_express_capability(uint8_t speed, uint8_t width, bool de_emphasis_35);
  PciFaults& faults() { return faults_; }

  // Model side: raise the interrupt of MSI-X entry `entry`, or the MSI or
  // line interrupt when MSI-X is off. Delivered on the interrupt thread.
  void raise_irq(int entry = 0);
  bool interrupts_deliverable() const;

  pci_dev* kdev() { return &kdev_; }
  uint64_t bar_phys(int index) const;
  const BarSpec& bar(int index) const { return bars_[index]; }
  uint8_t* config() { return config_; }
  uint16_t command() const;

  // Interrupt bookkeeping, for tests: vectors with a handler of this function.
  std::vector<unsigned> requested_vectors() const;
  unsigned line_irq() const { return line_irq_; }
  const std::vector<unsigned>& msix_vectors() const { return msix_vectors_; }
  bool regions_requested() const { return regions_requested_; }

 private:
  friend class PciBus;
  friend struct PciAccess;
  void build_config();

  std::string name_;
  PciIds ids_;
  BarSpec bars_[6];
  uint64_t bar_phys_[6] = {};
  uint8_t config_[256] = {};
  int msi_cap_ = 0, msix_cap_ = 0, msix_table_size_ = 0;
  int express_cap_ = 0;
  uint16_t link_status_ = 0, link_status2_ = 0;
  unsigned line_irq_ = 0;
  std::vector<unsigned> msix_vectors_;  // by entry, while MSI-X is on
  std::vector<uint16_t> msix_entry_of_;  // entry numbers the driver asked for
  unsigned msi_vector_ = 0;
  bool regions_requested_ = false;
  PciFaults faults_;
  pci_dev kdev_{};
  pci_bus kbus_{};
  int refcount_ = 0;
  class PciBus* bus_ = nullptr;
};

class Clock;
class Scheduler;

// Delivers interrupts through the scheduler: a raised vector's handlers run
// on its interrupt fiber, ahead of timers and tasks, once per raise (a
// raise while the vector is still queued adds nothing).
class IrqController {
 public:
  explicit IrqController(Scheduler* sched = nullptr);
  ~IrqController();
  unsigned alloc_vector();
  void free_vector(unsigned v);
  int request(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
  bool release(unsigned irq, void* dev_id);
  size_t handlers_on(unsigned irq) const;
  void raise(unsigned irq);
  // Ends delivery: nothing raised from now on runs, and a handler that has
  // not ended (one spinning on a lock a stopped firmware holds for good) is
  // parked at its next kernel call or spin.
  void stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Runs the machine until no interrupt is queued or running.
  void drain();

 private:
  struct Handler {
    irq_handler_t fn;
    unsigned long flags;
    std::string name;
    void* dev_id;
  };
  struct Vector;
  static void deliver(void* vector);
  bool busy() const;
  mutable std::mutex mu_;
  std::map<unsigned, std::vector<Handler>> handlers_;
  std::map<unsigned, std::unique_ptr<Vector>> vectors_;
  std::set<unsigned> free_vectors_;
  unsigned next_vector_ = 0x40;
  int running_ = 0;
  Scheduler* sched_;
  std::atomic<bool> stopping_{false};
};

// Called at each kernel call and spin: on the interrupt delivery thread of a
// controller that is stopping, parks the thread for good (it is inside a
// handler that did not end); anywhere else does nothing.
void park_if_delivery_stopped();

class PciBus {
 public:
  explicit PciBus(Arena& arena, IrqController& irq);
  ~PciBus();
  // Places the function on the bus: slot, BAR addresses, line interrupt.
  void add(PciFunction& fn);
  const std::vector<PciFunction*>& functions() const { return functions_; }
  PciFunction* find(const pci_dev* dev) const;

  int register_driver(pci_driver* drv);
  void unregister_driver(pci_driver* drv);
  // Calls the shutdown entry of every bound driver (host power-off).
  void shutdown_all();
  pci_dev* get_subsys(unsigned vendor, unsigned device, unsigned ssv, unsigned ssd, pci_dev* from);
  const std::vector<pci_driver*>& drivers() const { return drivers_; }

 private:
  bool matches(const pci_device_id* row, const PciFunction& fn) const;
  Arena& arena_;
  [[maybe_unused]] IrqController& irq_;
  std::vector<PciFunction*> functions_;
  std::vector<pci_driver*> drivers_;
  static constexpr uint64_t kSmallBarMax = 1ull << 20;
  static constexpr uint64_t kSmallBarArea = 16ull << 20;
  uint64_t next_bar_ = memmap::kPciWindowBase;
  uint64_t next_small_bar_ = memmap::kPciWindowBase + memmap::kPciWindowSize - kSmallBarArea;
  unsigned next_slot_ = 1;
  unsigned next_line_ = 16;
};

}  // namespace zkplat
