// I2C devices that hold bytes: an EEPROM-like memory written in pages, with
// a write cycle after each page write during which it does not answer, and
// a register device (sensors, controllers, potentiometers) whose registers
// change at once.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "i2c/byte_store.h"
#include "i2c/i2c_device.h"

namespace zksim {

// A memory addressed by one or two offset bytes (the high byte first). Data
// bytes of one write land in the page of the first one, wrapping inside it;
// the stop commits them and starts the write cycle. Reads run on from the
// offset and wrap at the end of the device.
class I2cMemory : public I2cDevice {
 public:
  I2cMemory(uint8_t address, std::unique_ptr<ByteStore> store, uint32_t page, int offset_bytes);

  uint8_t* data() { return store_->data(); }
  uint32_t size() const { return static_cast<uint32_t>(store_->size()); }
  // Page writes committed since the device was made.
  uint64_t page_writes() const { return page_writes_; }

 protected:
  void begin(bool read) override;
  bool take(uint8_t byte) override;
  uint8_t give() override;
  bool commit() override;
  void abandon() override;
  bool readable() const override;

 private:
  std::unique_ptr<ByteStore> store_;
  uint32_t page_;
  int offset_bytes_;
  uint32_t pointer_ = 0;
  int offset_seen_ = 0;
  uint32_t new_pointer_ = 0;
  std::vector<std::pair<uint32_t, uint8_t>> pending_;
  uint64_t page_writes_ = 0;
};

// Registers behind a one-byte register number; a write changes them at once.
class I2cRegisters : public I2cDevice {
 public:
  I2cRegisters(uint8_t address, uint32_t count);
  std::vector<uint8_t>& regs() { return regs_; }

 protected:
  void begin(bool read) override;
  bool take(uint8_t byte) override;
  uint8_t give() override;
  bool commit() override { return false; }
  void abandon() override {}

 private:
  std::vector<uint8_t> regs_;
  uint32_t pointer_ = 0;
  bool offset_seen_ = false;
};

}  // namespace zksim
