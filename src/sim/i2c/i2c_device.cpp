/*
 * Keeps the transaction state of one bus device and applies the injected faults before the
 * subclass hooks see a byte. start opens a transaction and calls begin, write and read pass bytes
 * through take and give, and stop ends it through commit; a new start, deselect or reset abandons
 * it instead.
 */
#include "i2c/i2c_device.h"

namespace zksim {

bool I2cDevice::start(bool read) {
  if (open_) abandon();
  open_ = false;
  if (faults_.absent || !seated()) return false;
  if (busy_ > 0) {
    --busy_;
    return false;
  }
  if (faults_.nak_address > 0) {
    --faults_.nak_address;
    return false;
  }
  open_ = true;
  reading_ = read;
  bytes_ = 0;
  nak_data_ = false;
  short_read_ = false;
  if (read) ++read_transactions_;
  begin(read);
  return true;
}

bool I2cDevice::write(uint8_t byte) {
  if (!open_ || reading_) return false;
  // A fault meets transactions that carry bytes, not bare address probes.
  if (bytes_ == 0 && faults_.nak_data_times > 0) {
    --faults_.nak_data_times;
    nak_data_ = true;
  }
  if (nak_data_ && bytes_ >= faults_.nak_data_after) return false;
  ++bytes_;
  return take(byte);
}

bool I2cDevice::read(uint8_t* byte) {
  if (open_ && reading_ && bytes_ == 0 && faults_.short_read_times > 0) {
    --faults_.short_read_times;
    short_read_ = true;
  }
  if (!open_ || !reading_ || (short_read_ && bytes_ >= faults_.short_read_after) || !readable()) {
    *byte = 0xFF;  // nobody drives the data line
    return false;
  }
  ++bytes_;
  *byte = give();
  return true;
}

void I2cDevice::stop() {
  if (!open_) return;
  open_ = false;
  // With a write_cycle of 3, the next three starts to a seated device only count busy_ down and
  // are refused; the fourth can be answered.
  if (commit()) busy_ = faults_.write_cycle;
}

void I2cDevice::deselect() {
  if (open_) abandon();
  open_ = false;
}

void I2cDevice::reset() {
  if (open_) abandon();
  open_ = false;
  busy_ = 0;
}

}  // namespace zksim
