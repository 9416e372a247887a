// The cache module's temperature chip (an EMC1053 at 0x9A on the module's
// own bus): three channels and one-byte registers behind a register number.
//
//   0, 1, 248  the internal diode and external diodes 1 and 2, degrees
//              Celsius as the last conversion found them (bit 7 set: no
//              reading)
//   2, 3, 4    status, configuration 1 (as written to 9), configuration 2
//   9          written: the configuration
//   15         written with 0: a one-shot conversion, which latches the
//              channels' present temperatures
//   237        the product id (0x3D unless the test chooses another)
//   254        the maker's id, 0x5D
// The other registers keep what is written.
#pragma once

#include <array>
#include <cstdint>

#include "i2c/i2c_device.h"

namespace zksim {

class TemperatureSensor : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0x9A;
  static constexpr uint8_t kDefaultDegrees = 35;
  static constexpr uint8_t kDefaultProduct = 0x3D;
  static constexpr uint8_t kInternal = 0, kExternal1 = 1, kExternal2 = 248;
  static constexpr uint8_t kStatus = 2, kConfig1 = 3, kConfig2 = 4, kConfigWrite = 9, kOneShot = 15;
  static constexpr uint8_t kProductId = 237, kMakerId = 254;

  enum Channel { Internal = 0, External1 = 1, External2 = 2 };

  TemperatureSensor();

  // What the channel measures now; the registers show it after the next
  // conversion.
  void set_temperature(Channel c, uint8_t degrees) { temperature_[c] = degrees; }
  uint8_t temperature(Channel c) const { return temperature_[c]; }
  void set_product_id(uint8_t id) { regs_[kProductId] = id; }
  uint8_t reg(uint8_t r) const { return regs_[r]; }
  uint64_t conversions() const { return conversions_; }

 protected:
  void begin(bool read) override;
  bool take(uint8_t byte) override;
  uint8_t give() override;
  bool commit() override { return false; }
  void abandon() override {}

 private:
  static constexpr uint8_t kChannelRegs[3] = {kInternal, kExternal1, kExternal2};

  std::array<uint8_t, 256> regs_{};
  std::array<uint8_t, 3> temperature_{};
  uint8_t pointer_ = 0;
  bool offset_seen_ = false;
  uint64_t conversions_ = 0;
};

}  // namespace zksim
