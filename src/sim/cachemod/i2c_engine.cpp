/*
 * Models the I2C engine as register writes that become calls on the attached devices. A command
 * goes from write() through command() to execute(), either at once or, in slow mode, later through
 * run_pending(); execute() updates the transaction flags and then signals the event. device_ is
 * set only after an acknowledged start, so sends and reads need one first. Status and lines are
 * put together from those flags when read. The single-byte unit works beside this with its own
 * status and does a whole transfer in one register write.
 */
#include "cachemod/i2c_engine.h"

#include <algorithm>
#include <cstring>

namespace zksim {

namespace {

constexpr uint8_t kStart = 0x01, kStartAddress = 0x81, kRepeatedStart = 0x85, kSend = 0x80, kReadAck = 0x8C,
                  kReadLast = 0x84, kStop = 0x82;
constexpr uint8_t kSbuBusy = 0x01, kSbuError = 0x04, kSbuNoAck = 0x08;
constexpr uint64_t kEngineSize = 16;
constexpr uint64_t kLineOffset = 8;

bool covers(uint64_t offset, unsigned size, uint64_t reg) { return reg >= offset && reg < offset + size; }

}  // namespace

// The bare pointer is kept and not deleted here, so a device must outlive its use by the engine. A
// bus number out of range is ignored.
void I2cEngine::attach(int bus, I2cDevice* device) {
  if (bus >= 0 && bus < kBuses) buses_[bus].push_back(device);
}

I2cDevice* I2cEngine::find(int bus, uint8_t address) const {
  if (bus < 0 || bus >= kBuses) return nullptr;
  for (I2cDevice* d : buses_[bus])
    if (d->address() == (address & 0xFE)) return d;
  return nullptr;
}

uint8_t I2cEngine::lines() const {
  if (stuck()) return faults_.stuck.lines;
  return master_ && acked_ ? 2 : 3;
}

// Reading has a side effect: with busy_after_stop at 2, two idle reads after a stop show the bus
// busy and the third shows it free.
uint16_t I2cEngine::status() {
  uint16_t s = errors_;
  if (master_) s |= kMasterActive | kBusBusy;
  if (acked_) s |= kAck;
  if (reading_) s |= kRead;
  if (!master_ && busy_reads_ > 0) {
    --busy_reads_;
    s |= kBusBusy;
  }
  return s;
}

uint64_t I2cEngine::read(uint64_t offset, unsigned size) {
  if (offset >= regs_.size() || size > 8 || offset + size > regs_.size()) return 0;
  uint8_t view[8] = {};
  memcpy(view, regs_.data() + offset, size);
  // Lays live values over the stored bytes, as one read may span several registers; those outside
  // the read are skipped.
  auto put = [&](uint64_t reg, uint8_t v) {
    if (covers(offset, size, reg)) view[reg - offset] = v;
  };
  if (offset < kEngine1 + kEngineSize && offset + size > kEngine1) {
    // status() is called only when its own bytes are read, and once for both, so reading the data
    // byte or the lines uses up no busy count.
    if (covers(offset, size, kEngine1) || covers(offset, size, kEngine1 + 1)) {
      uint16_t s = status();
      put(kEngine1, static_cast<uint8_t>(s));
      put(kEngine1 + 1, static_cast<uint8_t>(s >> 8));
    }
    put(kEngine1 + 2, data_);
    put(kEngine1 + kLineOffset, lines());
  }
  put(kSbuStatus, sbu_status_);
  uint64_t v = 0;
  memcpy(&v, view, size);
  return v;
}

void I2cEngine::write(uint64_t offset, uint64_t value, unsigned size) {
  if (offset >= regs_.size() || size > 8 || offset + size > regs_.size()) return;
  // Needs both bytes at once, since the upper one carries the address or data.
  if (offset == kEngine1 + 4 && size >= 2) {
    command(static_cast<uint16_t>(value));
    return;
  }
  if (offset == kEngine1 + 1 && size == 1) {
    errors_ = 0;
    return;
  }
  if (offset == kEngine1 + kLineOffset && size == 1) {
    line_write(static_cast<uint8_t>(value));
    return;
  }
  if (offset == kSbuStatus && size == 1) {
    sbu_status_ &= static_cast<uint8_t>(~(kSbuError | kSbuNoAck));
    return;
  }
  memcpy(regs_.data() + offset, &value, size);
  // The transfer takes its other inputs from regs_, so they must have been written before the
  // address.
  if (offset == kSbuAddress && size == 1) single_byte_transfer(static_cast<uint8_t>(value));
}

void I2cEngine::command(uint16_t value) {
  ++commands_;
  if (faults_.hang) return;  // the engine never ends the step
  // A stop is not put off: it signals no event, so nothing would tell the firmware that it had
  // ended.
  if (faults_.slow && static_cast<uint8_t>(value) != kStop) {
    pending_command_ = value;
    work_pending_ = true;
    if (on_work_) on_work_();
    return;
  }
  execute(value);
}

void I2cEngine::run_pending() {
  if (!work_pending_) return;
  // Cleared before the step runs, so a command issued from the event callback can queue itself
  // again.
  work_pending_ = false;
  execute(pending_command_);
}

void I2cEngine::execute(uint16_t value) {
  // 0xA081 splits into code 0x81, a start, and address byte 0xA0.
  uint8_t code = static_cast<uint8_t>(value);
  uint8_t byte = static_cast<uint8_t>(value >> 8);
  switch (code) {
    case kStart:
    case kStartAddress:
    case kRepeatedStart:
      start(byte);
      break;
    case kSend:
      // A send without a master, during a read or with no device never reaches a device and simply
      // shows no acknowledge.
      acked_ = master_ && !reading_ && device_ && device_->write(byte);
      break;
    case kReadAck:
    case kReadLast:
      if (!master_ || !reading_ || !device_ || !device_->read(&data_)) {
        data_ = 0xFF;
        errors_ |= kLostArb;  // nobody drives the data line: the byte is lost
      }
      break;
    case kStop:
      stop();
      return;  // the stop ends with the bus going idle, not with an event
    default:
      errors_ |= kStopEvent;
      break;
  }
  // Signalled last, so a handler that reads the status sees the outcome of this step.
  if (on_event_) on_event_();
}

void I2cEngine::start(uint8_t address) {
  bool read = address & 1;
  if (stuck() || in_reset_) {
    // A start cannot be made while a line is held low.
    if (stuck()) errors_ |= kLostArb;
    if (device_) device_->deselect();
    device_ = nullptr;
    master_ = false;
    acked_ = false;
    return;
  }
  I2cDevice* target = find(bus_, address);
  // The target is left out, so a repeated start to the same device does not deselect it first.
  for (I2cDevice* d : buses_[bus_])
    if (d != target) d->deselect();
  // The engine becomes master even when nobody answers; the missing acknowledge is the only sign,
  // and the bus stays busy until a stop or a reset.
  master_ = true;
  reading_ = read;
  acked_ = target && target->start(read);
  device_ = acked_ ? target : nullptr;
}

void I2cEngine::stop() {
  if (stuck()) errors_ |= kLostArb;
  if (device_) device_->stop();
  device_ = nullptr;
  master_ = false;
  reading_ = false;
  acked_ = false;
  busy_reads_ = faults_.busy_after_stop;
}

void I2cEngine::line_write(uint8_t value) {
  // Only a change to 0x30 counts. The last value starts as 0x30, so with clocks at 2 the writes
  // 0x10, 0x30, 0x10, 0x30 free the lines on the fourth.
  bool pulse = value == 0x30 && last_line_write_ != 0x30;
  last_line_write_ = value;
  regs_[kEngine1 + kLineOffset] = value;
  if (!pulse || faults_.stuck.release != I2cStuck::Release::Clocks) return;
  if (--faults_.stuck.clocks <= 0) unstick(I2cStuck::Release::Clocks);
}

void I2cEngine::unstick(I2cStuck::Release by) {
  // Only the matching cause helps: a bus reset does not free lines that wait for clock pulses.
  if (faults_.stuck.release == by) faults_.stuck = I2cStuck{};
}

void I2cEngine::bus_control(uint32_t value) {
  if (value == 0) {
    in_reset_ = true;
    for (auto& bus : buses_)
      for (I2cDevice* d : bus) d->reset();
    if (device_) device_ = nullptr;
    master_ = acked_ = reading_ = false;
    unstick(I2cStuck::Release::BusReset);
    return;
  }
  in_reset_ = false;
  // Bits 2 and 3 choose the bus: 0x14 leaves 0x04 for bus 1, 0x18 leaves 0x08 for bus 2, and 0x10
  // leaves 0 for bus 0.
  switch (value & 0x0C) {
    case 0x04: bus_ = 1; break;
    case 0x08: bus_ = 2; break;
    default: bus_ = 0; break;
  }
}

void I2cEngine::bridge_reset(uint32_t value) {
  if (value & 0x1000) {
    bridge_reset_held_ = true;
    return;
  }
  // The reset acts when bit 12 drops after being set, so writing 0 without 4096 before it does
  // nothing.
  if (!bridge_reset_held_) return;
  bridge_reset_held_ = false;
  if (device_) device_->deselect();
  device_ = nullptr;
  master_ = acked_ = reading_ = false;
  errors_ = 0;
  busy_reads_ = 0;
  faults_.hang = false;
  unstick(I2cStuck::Release::BridgeReset);
}

void I2cEngine::single_byte_transfer(uint8_t address) {
  bool read = regs_[kSbuMode] == 1 || regs_[kSbuRead] == 1;
  sbu_status_ = 0;
  I2cDevice* d = stuck() || in_reset_ ? nullptr : find(0, address);
  // Each transfer opens as a write to send the register number; a read then starts again in the
  // read direction. No answer here gives the no-acknowledge bit, a later failure the error bit.
  if (!d || !d->start(false)) {
    sbu_status_ = kSbuNoAck;
    return;
  }
  bool ok = d->write(regs_[kSbuData]);
  if (ok && read) {
    ok = d->start(true);
    uint8_t b = 0xFF;
    if (ok) ok = d->read(&b);
    regs_[kSbuData] = b;
  } else if (ok) {
    ok = d->write(regs_[kSbuWrite]);
  }
  // Reached after any acknowledged start, so a transfer that failed halfway still releases the
  // device.
  d->stop();
  if (!ok) sbu_status_ = kSbuError;
  sbu_status_ &= static_cast<uint8_t>(~kSbuBusy);
}

}  // namespace zksim
