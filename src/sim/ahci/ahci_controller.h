// The chipset's AHCI controller behind its ABAR: the generic host registers,
// the implemented ports (AhciPort), enclosure-management LED messages, and
// one interrupt for the function (MSI or the line) that stays asserted while
// any port has a status bit set that its PxIE enables (with GHC.IE on).
//
// Register accesses change state only. The work (commands, FISes, DMA, the
// links coming up, LED messages) and every interrupt happen on the model's
// own thread, which register writes, due link or command times (through
// the clock) and model-side calls wake; writes that only set addresses
// wake nothing. One exception: a command issued (PxCI) on a port whose
// device is an instant memory-backed disk with no latency and no fault set is
// answered inside the doorbell write, and its interrupt handed to the
// interrupt thread (as the model's thread would) once the write is done.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "ahci/ahci_config.h"
#include "ahci/ahci_port.h"
#include "zkplat/clock.h"
#include "zkplat/threads.h"
#include "zkplat/arena.h"

namespace zkplat {
class Kernel;
}

namespace zksim {

class AhciController : public zkplat::MmioHandler {
 public:
  AhciController(zkplat::Kernel& kernel, zkplat::PciFunction& function, const AhciConfig& config);
  ~AhciController() override;
  AhciController(const AhciController&) = delete;
  AhciController& operator=(const AhciController&) = delete;

  uint64_t mmio_read(uint64_t offset, unsigned size) override;
  void mmio_write(uint64_t offset, uint64_t value, unsigned size) override;

  const AhciConfig& config() const { return config_; }
  bool implemented(int port) const;

  // Model side: a device present from power-on; pulling a device out
  // (PhyRdy lost: PxSERR.DIAG.N) and putting one in (COMINIT: DIAG.X and .N,
  // then the signature; with no device given, the one pulled); the link
  // dropping with the device still there (DET 1 until a COMRESET).
  void attach(int port, std::shared_ptr<SataDevice> device);
  void pull(int port);
  void insert(int port, std::shared_ptr<SataDevice> device = nullptr);
  void drop_link(int port);
  void arm_fault(int port, PortFault fault);
  // The port's device hangs on the next command of this ATA code it gets.
  void hang_on_command(int port, uint8_t ata_command);
  void set_link_delay(int port, int64_t firmware_ns);
  // How long a device stays BSY after a COMRESET or an insertion before it
  // sends its signature.
  void set_reset_busy(int port, int64_t firmware_ns);
  bool strict_pending(int port) const;
  // The device on a port (also while pulled), or null.
  std::shared_ptr<SataDevice> device(int port) const;
  AhciPortStatus status(int port) const;

  // Enclosure management: the LED value last sent for a port (bits 8:6
  // fault, 5:3 locate, 2:0 activity), messages taken and refused.
  uint16_t led(int port) const;
  uint64_t led_messages() const;
  uint64_t refused_led_messages() const;
  // Interrupts the model has raised.
  uint64_t interrupts() const;

  // Waits (real time, a few seconds at most) until the model's thread has
  // done everything it can do now. For tests.
  bool settle();

 private:
  AhciPort* port(int p) const;
  uint32_t read_register(uint32_t offset);
  void write_register(uint32_t offset, uint32_t value);
  uint32_t cap() const;
  void wake_locked();
  // The doorbell's fast path: true when the port's work is done.
  bool answer_at_once_locked(uint32_t offset, bool* raise);
  void interrupt_locked(uint32_t pending, bool* raise);
  void run();
  void work_locked(bool* raise);
  void send_led_message_locked();
  void arm_clock_locked(int64_t deadline_ns);

  zkplat::Kernel& kernel_;
  zkplat::PciFunction& function_;
  AhciConfig config_;
  AhciBus bus_;
  std::array<std::unique_ptr<AhciPort>, ahci::kMaxPorts> ports_;

  mutable std::mutex mu_;
  uint32_t ghc_ = 0;
  uint32_t is_ = 0;
  uint32_t em_ctl_;
  std::array<uint32_t, ahci::kEmBufferDwords> em_buffer_{};
  bool irq_wanted_ = false;  // an edge to deliver once the line is asserted
  uint64_t irqs_ = 0, led_messages_ = 0, refused_led_messages_ = 0;
  uint64_t work_requested_ = 0, work_done_ = 0;
  int64_t armed_ns_ = -1;
  bool stop_ = false;
  zkplat::ThreadRecord* fiber_ = nullptr;  // the model's rounds
};

}  // namespace zksim
