// The cache module's ASIC as its register BAR shows it: eight 4 KiB windows
// (offsets below are from the BAR).
//
//   window 0  general: 0x60 scratch revision (top byte the board type),
//             0x80 / 0xE4 GPIO set-up, 0x88 I2C bus control (the engine's
//             multiplexer), 0xA0 GPIO inputs (bit 1 backplane I2C present,
//             bits 4 and 5 a backplane cable on side 1 and 2),
//             0xE0 (word 56) the reset register, 0x100 backup-power enable,
//             0x104 flash status
//   window 1  the I2C engine (I2cEngine)
//   window 2  the DDR memory controller: 0x2200 uncorrectable and 0x2220
//             correctable ECC status (a 1 written clears), 0x2240 / 0x2244
//             hardware-assert status, 0x2250 / 0x2254 its first error, and
//             per kind of error an address, syndrome and data register
//             (0x2260 read correctable, 0x2278 read uncorrectable, 0x2298
//             write correctable, 0x22B0 write uncorrectable, 0x22C8 write
//             partial correctable, 0x22E0 write partial uncorrectable; the
//             syndrome 8 bytes and the data 16 bytes after the address);
//             0x2650 bits 12-15 the controller state (8: initialised),
//             0x2150 the ECC initialisation (0x0D written starts it, bit
//             0x100 reads set once it is over)
//   window 3  the DMA/XOR engine (DmaEngine); window 4 the flash controller
//             and its NAND flash (FlashController)
//   window 6  packet converter and top level: 0x6400 interrupt status (a 1
//             written clears; bit 0 DMA completion, bits 1-11 errors, bit 6
//             memory uncorrectable, bit 7 memory correctable, bit 19 the I2C
//             engine), 0x6408 its mask (1 masks; all masked at reset)
//   window 7  PCIe core
// Error status registers (a 1 written clears them) are the ones the firmware
// clears at bring-up; every other register reads back what was written.
//
// Interrupts: DMA completion on MSI-X entry 0, every other source on entry
// 1; the line interrupt when MSI-X is off. What the module signals itself
// (the I2C engine's event, an injected memory error) is raised from the
// module's own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cachemod/dma_engine.h"
#include "cachemod/flash_controller.h"
#include "cachemod/i2c_engine.h"
#include "zkplat/arena.h"
#include "zkplat/threads.h"
namespace zkplat {
class Kernel;
}
#include "zkplat/clock.h"
#include "zkplat/pci_bus.h"

namespace zksim {

class CacheModuleRegisters : public zkplat::MmioHandler {
 public:
  static constexpr uint64_t kWindowSize = 0x1000;
  static constexpr uint64_t kBarSize = 0x10000;
  static constexpr uint64_t kIntStatus = 0x6400;
  static constexpr uint64_t kIntMask = 0x6408;
  static constexpr uint32_t kDmaDone = 0x1;         // bit 0: DMA completion, MSI-X entry 0
  static constexpr uint32_t kMemUncorrectable = 0x40;
  static constexpr uint32_t kMemCorrectable = 0x80;
  static constexpr uint32_t kI2cEvent = 0x80000;    // bit 19; errors are bits 1-11; these use entry 1
  static constexpr uint64_t kScratchRevision = 0x60;
  static constexpr uint64_t kBusControl = 0x88;
  static constexpr uint64_t kGpioInputs = 0xA0;
  static constexpr uint64_t kResetRegister = 0xE0;
  static constexpr uint32_t kBackplanePresent = 0x2;
  // A backplane cable on side 1 (bus 1) and side 2 (bus 2).
  static constexpr uint32_t kBackplaneCable1 = 0x10, kBackplaneCable2 = 0x20;
  static constexpr uint64_t kBackupEnable = 0x100;
  static constexpr uint32_t kBackupEnableBit = 0x20;

  CacheModuleRegisters();
  ~CacheModuleRegisters() override;

  // A board whose option ROM leaves the DDR controller alone: the scratch
  // revision's top byte reads 1 and the controller reaches state 8 only
  // after the firmware's programming (0x2650 = 3 written). On other boards
  // it is in state 8 from power-on.
  void firmware_programs_controller();
  // The module's memory (its memory BAR) as the engine reaches it.
  void attach_memory(zkplat::Arena* arena, uint64_t phys, uint64_t size);

  // The function whose interrupts the registers raise.
  void attach(zkplat::PciFunction* function) { function_ = function; }
  // Ends the module's own thread; no interrupt is raised after it.
  void stop();

  uint64_t mmio_read(uint64_t offset, unsigned size) override;
  void mmio_write(uint64_t offset, uint64_t value, unsigned size) override;

  // Model side (a test stands in for the module's own thread): sets status
  // bits and raises the interrupt of every source that is not masked.
  void raise(uint32_t bits);
  uint32_t status() const;
  uint32_t mask() const;
  // A register as the module holds it, without side effects.
  uint32_t peek(uint64_t offset) const;

  // Memory errors. Severity as the firmware numbers them: 1 read
  // correctable, 2 read uncorrectable, 4 write correctable, 5 write
  // uncorrectable, 6 write partial correctable, 7 write partial
  // uncorrectable. False for a severity the controller cannot report.
  bool inject_ecc(int severity, uint32_t address, uint32_t syndrome, uint32_t data);
  // A memory-controller hardware assert (uncorrectable status bit 0).
  void inject_hw_assert(uint32_t upper, uint32_t lower);

  void set_gpio_inputs(uint32_t bits);
  // Backup power as the last power loss left it.
  void set_backup_enable(bool on);
  // Called (with the registers held) whenever backup power is turned on
  // or off, so that a run that ends without a power-off can be told what
  // backup power was at its end.
  void on_backup_enable(std::function<void(bool)> changed);

  // The DDR controller's faults, and the writes it was given and the reads
  // of its state and ECC registers (offset within window 2, value, size,
  // firmware time), in order.
  struct MemCtlrFaults {
    bool never_ready = false;     // the state never reaches 8
    bool ecc_never_ends = false;  // the ECC initialisation never ends
  };
  struct McWrite {
    uint32_t offset;
    uint64_t value;
    unsigned size;
    int64_t at_ns;
    bool read;
  };
  MemCtlrFaults& mc_faults() { return mc_faults_; }  // set before the load
  std::vector<McWrite> mc_writes() const;

  // Runs f with the DMA engine (its faults, memory and counters) to itself.
  template <class F>
  auto with_dma(F&& f) {
    std::lock_guard lk(mu_);
    return f(dma_);
  }

  // Runs f with the flash controller (and its flash) to itself.
  template <class F>
  auto with_flash(F&& f) {
    std::lock_guard lk(mu_);
    return f(flash_);
  }

  // Runs f with the I2C engine (and so its devices) to itself.
  template <class F>
  auto with_i2c(F&& f) {
    std::lock_guard lk(mu_);
    return f(i2c_);
  }

 private:
  // Sets status bits with mu_ held; the module's thread raises them.
  void post_locked(uint32_t bits);
  // Work for the module's thread keeps firmware time still until it is done.
  void hold_locked();
  void raise_live(uint32_t live);
  void interrupt_thread();
  bool clears_on_write(uint64_t offset) const;
  bool flash_register(uint64_t offset) const;
  uint32_t reg32(uint64_t offset) const;
  uint32_t mc_read(uint64_t offset, uint32_t value);
  void mc_write(uint64_t offset, uint64_t value, unsigned size);
  void report_uncorrectable_locked(uint32_t offset);
  int64_t now_ns() const;
  void set_reg32(uint64_t offset, uint32_t value);

  zkplat::PciFunction* function_ = nullptr;
  mutable std::mutex mu_;
  uint32_t status_ = 0;
  uint32_t mask_ = 0xFFFFFFFF;
  uint32_t to_raise_ = 0;
  bool stopping_ = false;
  zkplat::Kernel* kernel_ = nullptr;
  zkplat::ThreadRecord* fiber_ = nullptr;  // raises what the engines post
  std::vector<uint8_t> regs_ = std::vector<uint8_t>(kBarSize);
  I2cEngine i2c_;
  DmaEngine dma_;
  FlashController flash_;
  MemCtlrFaults mc_faults_;
  std::vector<McWrite> mc_writes_;
  int64_t mc_ready_at_ = 0;     // firmware ns when the state reads 8; -1 not yet
  int64_t ecc_done_at_ = -1;    // firmware ns when the ECC initialisation ends; -1 not started
  std::function<void(bool)> backup_enable_changed_;
  void backup_enable_written(uint32_t before);
};

}  // namespace zksim
