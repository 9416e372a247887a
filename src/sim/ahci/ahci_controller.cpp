/*
 * Models an AHCI host controller: its global registers, its ports, the LED message buffer and the
 * interrupt line. A register write is applied under mu_ and then either answered within the same
 * call or left to the model's fiber, which steps each port, arms the clock for the earliest due
 * time and raises the interrupt. Two counters, work requested and work done, tie writers, clock
 * callbacks and the fiber together and let settle() wait for a round to finish. Functions ending
 * in _locked, and the two register functions, expect mu_ to be held; interrupts are raised after
 * it is released.
 */
#include "ahci/ahci_controller.h"

#include <bit>
#include <chrono>

#include "zkplat/kernel.h"

namespace zksim {

using namespace ahci;

AhciController::AhciController(zkplat::Kernel& kernel, zkplat::PciFunction& function, const AhciConfig& config)
    : kernel_(kernel),
      function_(function),
      config_(config),
      bus_(kernel.arena(), kernel.clock(), function),
      em_ctl_(kEmSuppLed | kEmAttrXmt | kEmAttrAlhd) {
  // A configured seed makes the ports' choices repeatable by itself; otherwise they follow the
  // machine's generator. The port number is added below, so each port draws a sequence of its own.
  const uint64_t seed = config_.seed ? *config_.seed : kernel.random().fork();
  // Ports outside the mask stay null, and the rest of the code takes null to mean not implemented.
  // A mask of 0x3F builds ports 0 to 5.
  for (int p = 0; p < kMaxPorts; ++p)
    if (config_.ports_implemented & (1u << p))
      ports_[static_cast<size_t>(p)] = std::make_unique<AhciPort>(config_.ports[static_cast<size_t>(p)], bus_, config_.strict,
                                                                 seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(p));
  fiber_ = kernel.threads().create_fiber("AHCI controller model", zkplat::Context::Other, [this] { run(); });
  // run() hands fiber_ to sleep_until_asked, so fiber_ is assigned before the actor is woken.
  kernel.sched().wake(fiber_->actor);
}

// stop_ is set under mu_ so that the fiber cannot miss it between its test and its sleep. The lock
// is released before the join, since the fiber needs it to leave its loop.
AhciController::~AhciController() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    zkplat::wake_record(fiber_);
  }
  kernel_.sched().join(fiber_->actor);
  // Comes after the join because a last round of the fiber may still arm the clock, whose callback
  // uses this object.
  kernel_.clock().cancel_sync(this);
}

// Null for a number out of range as well as for a port that is not implemented, so callers need
// one test.
AhciPort* AhciController::port(int p) const {
  if (p < 0 || p >= kMaxPorts) return nullptr;
  return ports_[static_cast<size_t>(p)].get();
}

bool AhciController::implemented(int p) const { return port(p) != nullptr; }

uint32_t AhciController::cap() const {
  uint32_t pi = config_.ports_implemented;
  // The field holds the number of the highest port, not a count of set bits: 0x3F has 26 leading
  // zeros and gives 5, and so does 0x21.
  uint32_t np = pi ? static_cast<uint32_t>(31 - std::countl_zero(pi)) : 0;
  uint32_t cap = np | kCapNcs32 | kCapIssGen3 | kCapSncq | kCapS64a | kCapSclo | kCapSal | kCapPsc | kCapSsc;
  if (config_.enclosure_management) cap |= kCapEms;
  if (config_.aggressive_link_pm) cap |= kCapSalp;
  for (int p = 0; p < kMaxPorts; ++p)
    if (port(p) && config_.ports[static_cast<size_t>(p)].external) cap |= kCapSxs;
  return cap;
}

// ---------------------------------------------------------------------------
// Registers. AHCI registers are dwords: other widths are split or widened.

uint64_t AhciController::mmio_read(uint64_t offset, unsigned size) {
  std::lock_guard lk(mu_);
  if (size == 8)
    return read_register(static_cast<uint32_t>(offset)) |
           static_cast<uint64_t>(read_register(static_cast<uint32_t>(offset + 4))) << 32;
  // Narrow reads are cut from the dword around them: one byte at offset 6 reads the dword at 4,
  // shifts it right by 16 and keeps 8 bits. Size 4 skips the mask, as a shift by 32 would be
  // undefined.
  uint32_t v = read_register(static_cast<uint32_t>(offset & ~3ull)) >> (8 * (offset & 3));
  return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void AhciController::mmio_write(uint64_t offset, uint64_t value, unsigned size) {
  // Decided under mu_ but acted on after it is released: an interrupt handler that touches a
  // register needs the same lock, which is not recursive.
  bool raise = false;
  {
    std::lock_guard lk(mu_);
    // Narrower writes would clear write-1-to-clear bits they do not name:
    // the controller takes dword (and split quadword) writes only.
    bool done = false;
    if (size == 4 && !(offset & 3)) {
      write_register(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
      done = answer_at_once_locked(static_cast<uint32_t>(offset), &raise);
    } else if (size == 8 && !(offset & 3)) {
      // The low half is applied first. A split write is not answered at once; it goes to the
      // fiber.
      write_register(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
      write_register(static_cast<uint32_t>(offset + 4), static_cast<uint32_t>(value >> 32));
    }
    if (!done) wake_locked();
  }
  if (raise) function_.raise_irq(0);
}

// Runs after write_register has applied the value. True means nothing is left for the fiber; false
// makes mmio_write wake it. Other global registers, GHC among them, give false, so an interrupt
// wanted by enabling them is delivered by the fiber's next round.
bool AhciController::answer_at_once_locked(uint32_t offset, bool* raise) {
  if (offset == kIs) {
    // Acknowledged: a port still asking is delivered again at once.
    interrupt_locked(0, raise);
    return true;
  }
  if (offset < kPortBase || offset >= kPortBase + kMaxPorts * kPortStride) return false;
  int p = static_cast<int>((offset - kPortBase) / kPortStride);
  uint32_t reg = (offset - kPortBase) % kPortStride;
  AhciPort* port_p = port(p);
  if (!port_p) return true;
  // Addresses and the active tags start nothing.
  if (reg == kPxClb || reg == kPxClbu || reg == kPxFb || reg == kPxFbu || reg == kPxSact) return true;
  if (reg == kPxIs) {
    interrupt_locked(port_p->pending_interrupts() ? 1u << p : 0, raise);
    return true;
  }
  if (reg != kPxCi || !port_p->answers_at_once()) return false;
  // The step has already done what it could. The fiber steps the port again, arms the clock for
  // the remaining due time and delivers any interrupt.
  if (port_p->step() >= 0) return false;  // something left for later: the thread arms it
  interrupt_locked(port_p->pending_interrupts() ? 1u << p : 0, raise);
  return true;
}

// A bit not yet in is_ asks for a delivery, while one already there does not: with is_ 0b01,
// pending 0b11 asks and pending 0b01 does not. The wish survives while interrupts are disabled.
// raise is set but never cleared here, so callers start it at false.
void AhciController::interrupt_locked(uint32_t pending, bool* raise) {
  if (pending & ~is_) irq_wanted_ = true;
  is_ |= pending;
  if ((ghc_ & kGhcIe) && is_ && irq_wanted_) {
    irq_wanted_ = false;
    ++irqs_;
    *raise = true;
  }
}

uint32_t AhciController::read_register(uint32_t offset) {
  if (offset >= kPortBase) {
    AhciPort* p = port(static_cast<int>((offset - kPortBase) / kPortStride));
    if (offset < kPortBase + kMaxPorts * kPortStride) return p ? p->read((offset - kPortBase) % kPortStride) : 0;
  }
  if (config_.enclosure_management && offset >= kEmBuffer && offset < kEmBuffer + 4 * kEmBufferDwords)
    return em_buffer_[(offset - kEmBuffer) / 4];
  switch (offset) {
    case kCap:
      return cap();
    case kGhc:
      return ghc_;
    case kIs:
      // Level: a port whose enabled status is still set shows at once.
      for (int p = 0; p < kMaxPorts; ++p)
        if (port(p) && port(p)->pending_interrupts()) is_ |= 1u << p;
      return is_;
    case kPi:
      return config_.ports_implemented;
    case kVs:
      return kVersion;
    case kEmLoc:
      // Buffer offset in dwords in the upper half, its length in dwords in the lower.
      return config_.enclosure_management ? (kEmBuffer / 4) << 16 | kEmBufferDwords : 0;
    case kEmCtl:
      return config_.enclosure_management ? em_ctl_ : 0;
    default:
      return 0;
  }
}

void AhciController::write_register(uint32_t offset, uint32_t value) {
  if (offset >= kPortBase && offset < kPortBase + kMaxPorts * kPortStride) {
    if (AhciPort* p = port(static_cast<int>((offset - kPortBase) / kPortStride)))
      p->write((offset - kPortBase) % kPortStride, value);
    return;
  }
  if (config_.enclosure_management && offset >= kEmBuffer && offset < kEmBuffer + 4 * kEmBufferDwords) {
    em_buffer_[(offset - kEmBuffer) / 4] = value;
    return;
  }
  switch (offset) {
    case kGhc: {
      // The reset is complete when the write returns, so the reset bit is never stored and reads
      // back as 0. Other bits of the same write are ignored.
      if (value & kGhcHr) {
        ghc_ = 0;
        is_ = 0;
        em_ctl_ &= ~kEmCtlTm;
        for (int p = 0; p < kMaxPorts; ++p) {
          if (!port(p)) continue;
          port(p)->hba_reset();
          port(p)->set_ahci_enabled(false);
          port(p)->set_led(0);
        }
        return;
      }
      bool ie_on = (value & kGhcIe) && !(ghc_ & kGhcIe);
      ghc_ = value & (kGhcIe | kGhcAe);
      for (int p = 0; p < kMaxPorts; ++p)
        if (port(p)) port(p)->set_ahci_enabled(ghc_ & kGhcAe);
      // Status that gathered while interrupts were off is no longer new to interrupt_locked, so
      // without this it would not be delivered on enabling.
      if (ie_on && is_) irq_wanted_ = true;
      return;
    }
    case kIs:
      // Bits written as 1 are cleared, then set again for ports that still have enabled status, so
      // a port's own status has to be cleared before its bit here. With is_ 0b11 and a write of
      // 0b01, a quiet port 0 leaves 0b10 and port 1 is delivered again.
      is_ &= ~value;
      for (int p = 0; p < kMaxPorts; ++p)
        if (port(p) && port(p)->pending_interrupts()) is_ |= 1u << p;
      // A port still asking keeps the interrupt asserted: deliver again.
      if (is_) irq_wanted_ = true;
      return;
    case kEmCtl:
      if (!config_.enclosure_management) return;
      if (value & kEmCtlMr) em_ctl_ &= ~kEmCtlMr;
      // A reset wins over a message requested in the same write, which is then not sent.
      if (value & kEmCtlRst) {
        em_ctl_ &= ~kEmCtlTm;
        for (int p = 0; p < kMaxPorts; ++p)
          if (port(p)) port(p)->set_led(0);
      } else if (value & kEmCtlTm) {
        // The message goes out at once: a transmission takes microseconds on
        // the wire, and a driver's bounded wait for TM counts firmware time,
        // which at a high clock scale ends long before the model's thread
        // would have run.
        em_ctl_ |= kEmCtlTm;
        send_led_message_locked();
      }
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// The model's thread.

// Work asked of the model makes its fiber runnable, which keeps time still
// until the round is done: a device's own delays are the clock entries of
// its due times.
void AhciController::wake_locked() {
  // A count rather than a flag: a request made while a round is under way stays visible as a
  // difference from work_done_, even though waking a running fiber does nothing.
  ++work_requested_;
  zkplat::wake_record(fiber_);
}

// A negative deadline means none and cancels the entry. The entry is keyed by this object, so the
// controller has one at a time, for the earliest of its ports.
void AhciController::arm_clock_locked(int64_t deadline_ns) {
  if (deadline_ns == armed_ns_) return;
  armed_ns_ = deadline_ns;
  auto& clock = kernel_.clock();
  if (deadline_ns < 0) {
    clock.cancel(this);
    return;
  }
  clock.arm_ns(this, deadline_ns, [this] {
    std::lock_guard lk(mu_);
    // The entry has fired, so it is forgotten; otherwise arming the same deadline again would be
    // skipped as already done.
    armed_ns_ = -1;
    wake_locked();
  });
}

void AhciController::send_led_message_locked() {
  // Cleared for refused messages too, so a driver polling the bit sees the transmission end either
  // way.
  em_ctl_ &= ~kEmCtlTm;
  uint32_t header = em_buffer_[0], info = em_buffer_[1];
  uint8_t msize = static_cast<uint8_t>(header >> 8), dsize = static_cast<uint8_t>(header >> 16);
  uint8_t mtype = static_cast<uint8_t>((header >> 24) & 0x0F);
  // The low five bits name the port and the upper half carries the LED value: 0x00010002 sets port
  // 2 to 1.
  int p = static_cast<int>(info & 0x1F);
  if (mtype != kEmTypeLed || msize != kEmLedMessageSize || dsize != 0 || !port(p)) {
    ++refused_led_messages_;
    return;
  }
  port(p)->set_led(static_cast<uint16_t>(info >> 16));
  ++led_messages_;
}

void AhciController::work_locked(bool* raise) {
  int64_t next = -1;
  uint32_t pending = 0;
  for (int p = 0; p < kMaxPorts; ++p) {
    AhciPort* port_p = port(p);
    if (!port_p) continue;
    int64_t due = port_p->step();
    // A negative due time means the port waits for nothing. Results of -1, 500 and 300 leave next
    // at 300; if all are negative it stays -1 and the clock entry is cancelled.
    if (due >= 0) next = next < 0 ? due : std::min(next, due);
    // Asked after the step, which may itself have set the status.
    if (port_p->pending_interrupts()) pending |= 1u << p;
  }
  if (em_ctl_ & kEmCtlTm) send_led_message_locked();
  arm_clock_locked(next);
  interrupt_locked(pending, raise);
}

void AhciController::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (work_requested_ == work_done_) {
      // Marks the fiber as sleeping before it releases mu_, so a request made right after the
      // release still wakes it.
      zkplat::sleep_until_asked(fiber_, lk);
      continue;
    }
    // Taken before the round, because mu_ is released while the interrupt is raised. If the target
    // is 5 and a handler's write makes the count 6, work_done_ becomes 5 and the loop does another
    // round.
    uint64_t target = work_requested_;
    bool raise = false;
    work_locked(&raise);
    if (raise) {
      lk.unlock();
      function_.raise_irq(0);
      lk.lock();
    }
    work_done_ = std::max(work_done_, target);
  }
}

// Asks for a round of its own and runs the scheduler until that round is done or the controller
// stops. Requests made later are not waited for. mu_ is not held across run_until, as the fiber
// needs it to make progress.
bool AhciController::settle() {
  uint64_t target;
  {
    std::lock_guard lk(mu_);
    wake_locked();
    target = work_requested_;
  }
  zkplat::Scheduler::Inside in(kernel_.sched());
  return kernel_.sched().run_until([&] {
    std::lock_guard lk(mu_);
    return work_done_ >= target || stop_;
  });
}

// ---------------------------------------------------------------------------
// Model side.

void AhciController::attach(int p, std::shared_ptr<SataDevice> device) {
  std::lock_guard lk(mu_);
  if (port(p)) port(p)->attach(std::move(device));
  wake_locked();
}

void AhciController::pull(int p) {
  std::lock_guard lk(mu_);
  if (port(p)) port(p)->pull();
  wake_locked();
}

void AhciController::insert(int p, std::shared_ptr<SataDevice> device) {
  std::lock_guard lk(mu_);
  if (port(p)) port(p)->insert(std::move(device));
  wake_locked();
}

void AhciController::drop_link(int p) {
  std::lock_guard lk(mu_);
  if (port(p)) port(p)->drop_link();
  wake_locked();
}

// This and the setters after it do not wake the fiber, so by themselves they start no round.
void AhciController::arm_fault(int p, PortFault fault) {
  std::lock_guard lk(mu_);
  if (port(p)) port(p)->arm_fault(fault);
}

void AhciController::hang_on_command(int p, uint8_t ata_command) {
  std::lock_guard lk(mu_);
  if (port(p)) port(p)->hang_on_command(ata_command);
}

void AhciController::set_link_delay(int p, int64_t firmware_ns) {
  std::lock_guard lk(mu_);
  if (port(p)) port(p)->set_link_delay(firmware_ns);
}

void AhciController::set_reset_busy(int p, int64_t firmware_ns) {
  std::lock_guard lk(mu_);
  if (port(p)) port(p)->set_reset_busy(firmware_ns);
}

bool AhciController::strict_pending(int p) const {
  std::lock_guard lk(mu_);
  return port(p) && port(p)->strict_pending();
}

// The returned pointer shares ownership, so the device stays alive for the caller even if it is
// pulled once mu_ is released.
std::shared_ptr<SataDevice> AhciController::device(int p) const {
  std::lock_guard lk(mu_);
  return port(p) ? port(p)->shared_device() : nullptr;
}

AhciPortStatus AhciController::status(int p) const {
  std::lock_guard lk(mu_);
  return port(p) ? port(p)->status() : AhciPortStatus{};
}

uint16_t AhciController::led(int p) const {
  std::lock_guard lk(mu_);
  return port(p) ? port(p)->status().led : 0;
}

uint64_t AhciController::led_messages() const {
  std::lock_guard lk(mu_);
  return led_messages_;
}

uint64_t AhciController::refused_led_messages() const {
  std::lock_guard lk(mu_);
  return refused_led_messages_;
}

// Counted when a delivery is decided under mu_, which is slightly before raise_irq is called.
uint64_t AhciController::interrupts() const {
  std::lock_guard lk(mu_);
  return irqs_;
}

}  // namespace zksim
