/*
 * Models a register BAR: an access is routed by offset to the I2C, DMA or flash engine, to the
 * interrupt status and mask words, or to a plain byte array that stands for the remaining
 * registers. One mutex guards the array, the engines and the pending interrupt bits. Events found
 * while it is held are posted, setting status at once, and a separate fiber raises the interrupt
 * later with the mutex released. Model-side injections instead raise on the caller's thread. The
 * memory controller's progress is worked out from firmware time whenever its registers are read.
 */
#include "cachemod/cache_module.h"

#include "zkplat/kernel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zksim {

namespace {

constexpr uint64_t kI2cWindow = 0x1000;
constexpr uint64_t kMcUncorrectable = 0x2200;
constexpr uint64_t kMcCorrectable = 0x2220;
constexpr uint64_t kMcHwaLower = 0x2240, kMcHwaUpper = 0x2244;
constexpr uint64_t kMcFirstErrLower = 0x2250, kMcFirstErrUpper = 0x2254;
constexpr uint64_t kMcState = 0x2650;
constexpr uint32_t kMcStateMask = 0xF000;
constexpr uint32_t kMcStateDone = 0x8000;
constexpr uint64_t kMcEccInit = 0x2150;
// Error injection: control and mask; the control values force one read
// uncorrectable or one read correctable error.
constexpr uint64_t kMcInjectControl = 0x2320, kMcInjectMask = 0x2330;
constexpr uint64_t kMcInjectUncorrectable = 0xC0003, kMcInjectCorrectable = 0x20003;
constexpr uint32_t kMcEccStart = 0x0D, kMcEccDone = 0x100;
constexpr uint64_t kMemCtlrWindow = 0x2000;
constexpr uint64_t kDmaWindow = 0x3000, kDmaRegs = 0x40;
constexpr uint64_t kFlashWindow = 0x4000, kFlashErrorRegs = 0x4200, kFlashErrorEnd = 0x4240;
// How long the controller takes, in firmware time, to reach state 8 after
// its programming and to initialise the ECC of the whole memory.
constexpr int64_t kMcSettleNs = 20'000'000;
constexpr int64_t kEccInitNs = 150'000'000;
constexpr uint32_t kBoardType = 0x02000000;  // scratch revision: not a board whose controller the firmware programs

// Error status registers: a 1 written clears that bit.
constexpr uint64_t kClearOnWrite[] = {0x2200, 0x2220, 0x2240, 0x2244, 0x3200, 0x3220, 0x3240, 0x4200, 0x4220,
                                      0x40C8, 0x40DC, 0x6200, 0x6220, 0x6240, 0x6244, 0x6300, 0x6320, 0x7104,
                                      0x7110};

// Where the controller reports each kind of memory error.
struct EccKind {
  // The key inject_ecc searches by; 3 has no entry, so it is refused.
  int severity;
  uint64_t status;
  uint32_t bit;
  uint64_t address;  // syndrome at +8, data at +16
  bool correctable;
};
constexpr EccKind kEccKinds[] = {
    {1, kMcCorrectable, 0x04, 0x2260, true},  {4, kMcCorrectable, 0x01, 0x2298, true},
    {6, kMcCorrectable, 0x02, 0x22C8, true},  {2, kMcUncorrectable, 0x10, 0x2278, false},
    {5, kMcUncorrectable, 0x04, 0x22B0, false}, {7, kMcUncorrectable, 0x08, 0x22E0, false},
};

}  // namespace

// Both callbacks use the locked variants because the engine is entered with mu_ held, from
// register accesses and from the fiber, and the mutex is not recursive.
CacheModuleRegisters::CacheModuleRegisters()
    : i2c_([this] { post_locked(kI2cEvent); }, [this] { hold_locked(); }) {
  // With no kernel running there is no fiber: posted events still set status bits but raise no
  // interrupt, and firmware time stays at 0.
  if (zkplat::Kernel* k = zkplat::Kernel::running()) {
    kernel_ = k;
    fiber_ = k->threads().create_fiber("cache module model", zkplat::Context::Other, [this] { interrupt_thread(); });
    k->sched().wake(fiber_->actor);
  }
  set_reg32(kScratchRevision, kBoardType);
  set_reg32(kMcState, kMcStateDone);
  set_reg32(kBusControl, 0x10);
}

CacheModuleRegisters::~CacheModuleRegisters() { stop(); }

// Sets the flag and wakes the fiber under the lock, then joins with the lock released, since the
// fiber needs mu_ to see the flag and leave. Bits posted but not yet raised are dropped, because
// the loop tests the flag first.
void CacheModuleRegisters::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (fiber_) zkplat::wake_record(fiber_);
  }
  if (fiber_) kernel_->sched().join(fiber_->actor);
}

// Out-of-range offsets read as 0, and set_reg32 ignores them, so neither touches memory beyond the
// array.
uint32_t CacheModuleRegisters::reg32(uint64_t offset) const {
  uint32_t v = 0;
  if (offset + 4 <= regs_.size()) memcpy(&v, regs_.data() + offset, 4);
  return v;
}

void CacheModuleRegisters::set_reg32(uint64_t offset, uint32_t value) {
  if (offset + 4 <= regs_.size()) memcpy(regs_.data() + offset, &value, 4);
}

bool CacheModuleRegisters::clears_on_write(uint64_t offset) const {
  return std::find(std::begin(kClearOnWrite), std::end(kClearOnWrite), offset) != std::end(kClearOnWrite);
}

// Window 4 belongs to the flash controller but for the error and mask
// registers every window has.
bool CacheModuleRegisters::flash_register(uint64_t offset) const {
  // The flash controller gets 0x4000-0x41FF and 0x4240-0x4FFF, except 0x40C8 and 0x40DC, which
  // clear on write and stay in the array.
  if (offset < kFlashWindow || offset >= kFlashWindow + kWindowSize || clears_on_write(offset)) return false;
  return offset < kFlashErrorRegs || offset >= kFlashErrorEnd;
}

uint64_t CacheModuleRegisters::mmio_read(uint64_t offset, unsigned size) {
  std::lock_guard lk(mu_);
  if (offset == kIntStatus && size == 4) return status_;
  if (offset == kIntMask && size == 4) return mask_;
  if (offset >= kI2cWindow && offset < kI2cWindow + kWindowSize) return i2c_.read(offset - kI2cWindow, size);
  if (offset >= kDmaWindow && offset < kDmaWindow + kDmaRegs && size == 4) return dma_.read(offset - kDmaWindow);
  if (flash_register(offset)) return flash_.read(static_cast<uint32_t>(offset - kFlashWindow), size);
  uint64_t v = 0;
  if (offset + size <= regs_.size()) memcpy(&v, regs_.data() + offset, size);
  // The time-dependent bits go only into the value returned; the array keeps what was last
  // written.
  if (size == 4 && (offset == kMcState || offset == kMcEccInit)) v = mc_read(offset, static_cast<uint32_t>(v));
  return v;
}

void CacheModuleRegisters::mmio_write(uint64_t offset, uint64_t value, unsigned size) {
  std::lock_guard lk(mu_);
  if (offset == kIntStatus && size == 4) {
    // Writing 0x80 over a status of 0x81 leaves 0x01. Clearing a bit before the fiber gets to it
    // also cancels its interrupt.
    status_ &= ~static_cast<uint32_t>(value);
    return;
  }
  if (offset == kIntMask && size == 4) {
    // Unmasking does not raise sources whose status is already set; the mask counts only at the
    // moment of raising.
    mask_ = static_cast<uint32_t>(value);
    return;
  }
  if (offset >= kI2cWindow && offset < kI2cWindow + kWindowSize) {
    i2c_.write(offset - kI2cWindow, value, size);
    return;
  }
  if (offset >= kDmaWindow && offset < kDmaWindow + kDmaRegs) {
    if (size != 4) return;
    bool completed = dma_.write(offset - kDmaWindow, static_cast<uint32_t>(value));
    // Memory errors are recorded before the completion is posted, all under one lock, so a reader
    // that sees the completion also finds the error status. Several bad offsets share one address
    // register, which ends up holding the last.
    for (uint32_t bad : dma_.take_uncorrectable()) report_uncorrectable_locked(bad);
    if (completed) post_locked(kDmaDone);
    return;
  }
  if (flash_register(offset)) {
    flash_.write(static_cast<uint32_t>(offset - kFlashWindow), value, size);
    return;
  }
  if (offset + size > regs_.size()) return;
  if (offset == kGpioInputs) return;  // inputs: the board drives them
  // Runs before the value is stored, so it still sees the old array contents.
  if (offset >= kMemCtlrWindow && offset < kMemCtlrWindow + kWindowSize) mc_write(offset, value, size);
  if (size == 4 && clears_on_write(offset)) {
    // With 0x14 stored, writing 0x10 leaves 0x04. Narrower or wider writes do not get here and are
    // stored as plain data.
    set_reg32(offset, reg32(offset) & ~static_cast<uint32_t>(value));
    return;
  }
  // Comparing the whole register before and after the copy catches a change from a write of
  // another size or start offset that overlaps it.
  const uint32_t backup_before = reg32(kBackupEnable);
  memcpy(regs_.data() + offset, &value, size);
  backup_enable_written(backup_before);
  if (offset == kBusControl) i2c_.bus_control(static_cast<uint32_t>(value));
  if (offset == kResetRegister) i2c_.bridge_reset(static_cast<uint32_t>(value));
}

void CacheModuleRegisters::firmware_programs_controller() {
  std::lock_guard lk(mu_);
  set_reg32(kScratchRevision, 0x01000000);
  set_reg32(kMcState, 0);
  // A negative time means programming has not begun. Other boards keep the initial 0, which counts
  // as ready from the start.
  mc_ready_at_ = -1;
}

void CacheModuleRegisters::attach_memory(zkplat::Arena* arena, uint64_t phys, uint64_t size) {
  std::lock_guard lk(mu_);
  dma_.attach(arena, phys, size);
}

int64_t CacheModuleRegisters::now_ns() const { return kernel_ ? kernel_->clock().now_ns() : 0; }

uint32_t CacheModuleRegisters::mc_read(uint64_t offset, uint32_t value) {
  int64_t now = now_ns();
  if (offset == kMcState) {
    bool ready = mc_ready_at_ >= 0 && now >= mc_ready_at_ && !mc_faults_.never_ready;
    // Only bits 12-15 are replaced: after 3 is written, the register reads 0x0003 for 20 ms of
    // firmware time and 0x8003 from then on.
    value = (value & ~kMcStateMask) | (ready ? kMcStateDone : 0);
  } else {
    // A stored 0x0D reads back as 0x0D until 150 ms have passed, then as 0x10D.
    bool done = ecc_done_at_ >= 0 && now >= ecc_done_at_ && !mc_faults_.ecc_never_ends;
    value = done ? value | kMcEccDone : value & ~kMcEccDone;
  }
  // Logs the value as returned, so each poll of these two registers adds an entry.
  mc_writes_.push_back({static_cast<uint32_t>(offset - kMemCtlrWindow), value, 4, now, true});
  return value;
}

void CacheModuleRegisters::mc_write(uint64_t offset, uint64_t value, unsigned size) {
  mc_writes_.push_back({static_cast<uint32_t>(offset - kMemCtlrWindow), value, size, now_ns(), false});
  // Only the first 3 starts the settling time; repeating it does not push the deadline back.
  if (offset == kMcState && size == 4 && (value & 0xF) == 3 && mc_ready_at_ < 0) mc_ready_at_ = now_ns() + kMcSettleNs;
  // Unlike the state, each new start value restarts the ECC wait.
  if (offset == kMcEccInit && (value & 0xFF) == kMcEccStart) ecc_done_at_ = now_ns() + kEccInitNs;
  // Error injection: the control word forces an error on the next read of
  // the memory. The model does not see the processor's reads of the
  // memory, so the read is taken to happen at once.
  if (offset == kMcInjectControl && size == 4 && reg32(kMcInjectMask) == 0xFFFFFFFF) {
    // Reached only if the mask register already held all ones, so the mask has to be written
    // before the control word.
    if (value == kMcInjectUncorrectable) {
      report_uncorrectable_locked(0);
    } else if (value == kMcInjectCorrectable) {
      set_reg32(0x2260, 0);
      set_reg32(kMcCorrectable, reg32(kMcCorrectable) | 0x04);
      post_locked(kMemCorrectable);
    }
  }
}

std::vector<CacheModuleRegisters::McWrite> CacheModuleRegisters::mc_writes() const {
  std::lock_guard lk(mu_);
  return mc_writes_;
}

// An engine read of a poisoned offset: the controller reports a read
// uncorrectable error there.
void CacheModuleRegisters::report_uncorrectable_locked(uint32_t offset) {
  // Syndrome and data are zeroed so that values from an earlier injected error do not appear to
  // belong to this one.
  set_reg32(0x2278, offset);
  set_reg32(0x2278 + 8, 0);
  set_reg32(0x2278 + 16, 0);
  set_reg32(kMcUncorrectable, reg32(kMcUncorrectable) | 0x10);
  post_locked(kMemUncorrectable);
}

// Status is latched even for masked bits; the mask only decides whether an interrupt follows. The
// lock is dropped before raising, so a handler that reads registers on this thread would not
// deadlock on mu_.
void CacheModuleRegisters::raise(uint32_t bits) {
  uint32_t live;
  {
    std::lock_guard lk(mu_);
    status_ |= bits;
    live = bits & ~mask_;
  }
  raise_live(live);
}

// Sources sharing an entry merge: 0x800C1 raises entry 0 once and entry 1 once.
void CacheModuleRegisters::raise_live(uint32_t live) {
  if (!function_ || !live) return;
  if (live & kDmaDone) function_->raise_irq(0);
  if (live & ~kDmaDone) function_->raise_irq(1);
}

// Work for the model's fiber makes it runnable, which keeps time still
// until it has raised what was posted.
void CacheModuleRegisters::hold_locked() {
  if (fiber_ && !stopping_) zkplat::wake_record(fiber_);
}

void CacheModuleRegisters::post_locked(uint32_t bits) {
  // A completion interrupt already waiting to be raised covers this one too.
  bool covered = bits == kDmaDone && (to_raise_ & kDmaDone);
  // Status is visible to a polling driver at once, before the fiber raises anything. When a
  // completion is already waiting, the fiber has been woken and needs no second wake.
  status_ |= bits;
  to_raise_ |= bits;
  if (!covered) hold_locked();
}

void CacheModuleRegisters::interrupt_thread() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) break;
    // Both kinds of work are tested under the lock before sleeping, and again after waking, so a
    // wake with nothing to do is harmless.
    if (!to_raise_ && !i2c_.work_pending()) {
      zkplat::sleep_until_asked(fiber_, lk);
      continue;
    }
    // Completions that follow one another closely share one interrupt, as
    // the engine's moderation gives them: what is runnable before this
    // fiber's turn posts its completions first.
    i2c_.run_pending();
    // Only a source still pending and not masked interrupts.
    uint32_t live = to_raise_ & status_ & ~mask_;
    // Masked or already cleared bits are discarded here too, not kept for later. An I2C event
    // posted by run_pending just above goes out in this same pass.
    to_raise_ = 0;
    lk.unlock();
    raise_live(live);
    // The loop starts over with the lock held, picking up whatever was posted while the interrupts
    // were being raised.
    lk.lock();
  }
}

uint32_t CacheModuleRegisters::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

uint32_t CacheModuleRegisters::mask() const {
  std::lock_guard lk(mu_);
  return mask_;
}

// Shows stored contents: the controller's ready and ECC-done bits are not computed, nothing is
// logged, and engine registers are not fetched from their engines.
uint32_t CacheModuleRegisters::peek(uint64_t offset) const {
  std::lock_guard lk(mu_);
  if (offset == kIntStatus) return status_;
  if (offset == kIntMask) return mask_;
  return reg32(offset);
}

bool CacheModuleRegisters::inject_ecc(int severity, uint32_t address, uint32_t syndrome, uint32_t data) {
  const EccKind* k = nullptr;
  for (const auto& e : kEccKinds)
    if (e.severity == severity) k = &e;
  if (!k) return false;
  {
    // Severity 2 puts the address at 0x2278, the syndrome at 0x2280 and the data at 0x2288, then
    // sets bit 0x10 in 0x2200. The scope ends before raise, which takes mu_ itself.
    std::lock_guard lk(mu_);
    set_reg32(k->address, address);
    set_reg32(k->address + 8, syndrome);
    set_reg32(k->address + 16, data);
    set_reg32(k->status, reg32(k->status) | k->bit);
  }
  raise(k->correctable ? kMemCorrectable : kMemUncorrectable);
  return true;
}

void CacheModuleRegisters::inject_hw_assert(uint32_t upper, uint32_t lower) {
  {
    std::lock_guard lk(mu_);
    set_reg32(kMcHwaUpper, upper);
    set_reg32(kMcHwaLower, lower);
    set_reg32(kMcFirstErrUpper, upper);
    set_reg32(kMcFirstErrLower, lower);
    set_reg32(kMcUncorrectable, reg32(kMcUncorrectable) | 0x01);
  }
  raise(kMemUncorrectable);
}

void CacheModuleRegisters::set_gpio_inputs(uint32_t bits) {
  std::lock_guard lk(mu_);
  // Driver writes to this register are ignored, so its value comes from here.
  set_reg32(kGpioInputs, bits);
}

void CacheModuleRegisters::set_backup_enable(bool on) {
  std::lock_guard lk(mu_);
  uint32_t v = reg32(kBackupEnable);
  set_reg32(kBackupEnable, on ? v | kBackupEnableBit : v & ~kBackupEnableBit);
  backup_enable_written(v);
}

void CacheModuleRegisters::on_backup_enable(std::function<void(bool)> changed) {
  std::lock_guard lk(mu_);
  // The current state is not reported on registration, only later changes. The callback runs with
  // mu_ held, so it must not call methods that lock it.
  backup_enable_changed_ = std::move(changed);
}

void CacheModuleRegisters::backup_enable_written(uint32_t before) {
  // Only a flip of bit 0x20 is reported: 0x00 to 0x21 calls back with true, 0x21 to 0x20 does not
  // call.
  const uint32_t now = reg32(kBackupEnable);
  if (((before ^ now) & kBackupEnableBit) && backup_enable_changed_)
    backup_enable_changed_((now & kBackupEnableBit) != 0);
}

}  // namespace zksim
