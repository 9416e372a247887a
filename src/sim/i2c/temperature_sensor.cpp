/*
 * Models a temperature chip as 256 registers behind an auto-advancing pointer. Measured values
 * wait in temperature_ and reach the channel registers only when a one-shot write latches them, so
 * a reader sees the last conversion and not the present temperature.
 */
#include "i2c/temperature_sensor.h"

namespace zksim {

namespace {

constexpr uint8_t kMaker = 0x5D;
constexpr uint8_t kConfig2Default = 0x06;  // four conversions a second

}  // namespace

TemperatureSensor::TemperatureSensor() : I2cDevice(kAddress) {
  faults().write_cycle = 0;
  temperature_.fill(kDefaultDegrees);
  for (uint8_t r : kChannelRegs) regs_[r] = kDefaultDegrees;
  regs_[kConfig2] = kConfig2Default;
  regs_[kProductId] = kDefaultProduct;
  regs_[kMakerId] = kMaker;
}

void TemperatureSensor::begin(bool read) {
  if (!read) offset_seen_ = false;
}

bool TemperatureSensor::take(uint8_t byte) {
  if (!offset_seen_) {
    offset_seen_ = true;
    pointer_ = byte;
    return true;
  }
  // The pointer moves on even when the register turns out to be read-only, and as a uint8_t it
  // wraps from 255 to 0, so it cannot leave regs_.
  uint8_t r = pointer_++;
  switch (r) {
    case kInternal:
    case kExternal1:
    case kExternal2:
    case kStatus:
    case kConfig1:
    case kConfig2:
    case kProductId:
    case kMakerId:
      break;  // read-only
    case kConfigWrite:
      regs_[r] = byte;
      regs_[kConfig1] = byte;
      break;
    case kOneShot:
      regs_[r] = byte;
      if (byte == 0) {
        for (int c = 0; c < 3; ++c) regs_[kChannelRegs[c]] = temperature_[c];
        ++conversions_;
      }
      break;
    default:
      regs_[r] = byte;
      break;
  }
  return true;
}

uint8_t TemperatureSensor::give() { return regs_[pointer_++]; }

}  // namespace zksim
