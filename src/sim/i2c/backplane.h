// The board's drive backplanes on the cache module's I2C buses 1 and 2: per
// side one backplane with its NVRAM (a 128-byte image naming it and
// counting its bays) and a drive carrier controller in each of its four
// bays. A carrier answers only while a drive sits in its bay.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "i2c/i2c_memory.h"

namespace zksim {

// A backplane's NVRAM as power-on finds it.
struct BackplaneNvramDesc {
  uint16_t id = 0x0100;
  uint8_t bays = 4;
  bool bad_sum = false;
  bool absent = false;
  uint8_t address = 0xA0;  // 0xA0 or 0xA2
};

// A bay's carrier as power-on finds it.
struct CarrierDesc {
  bool absent = false;  // no carrier even with a drive in the bay
  uint8_t box = 1;      // the box number it reports (register 9)
  uint8_t firmware = 5;
  uint8_t type = 1;
  uint8_t bootloader = 7;
};

struct BackplaneSideDesc {
  bool cable = true;  // false: no backplane on this side
  BackplaneNvramDesc nvram;
  std::array<CarrierDesc, 4> carriers;
};

// The NVRAM image: id big-endian at 2, the bay count at 5 (read when the
// NVRAM sits at 0xA0) and at 6 (elsewhere), an 8-bit sum of 0 over the 128
// bytes unless the description asks for a bad one.
std::vector<uint8_t> make_backplane_nvram(const BackplaneNvramDesc& d);

// A drive carrier's controller: a register file (0 its address register, 1
// type, 2 firmware version, 3 and 5 LED bytes, 9 box number, 11 write
// protect, 12 bootloader version, 13 one-shot) answering while `seated`
// says a drive is in its bay.
class DriveCarrier : public I2cRegisters {
 public:
  DriveCarrier(uint8_t address, const CarrierDesc& d, std::function<bool()> seated);
  // Whether it answers its address now.
  bool answering() const { return seated(); }
  // A carrier tray put in the bay without a drive: it answers all the same
  // (change with the I2C engine held).
  void set_empty_tray(bool in) { empty_tray_ = in; }

 protected:
  bool seated() const override { return !absent_ && (empty_tray_ || (seated_ && seated_())); }

 private:
  bool absent_;
  bool empty_tray_ = false;
  std::function<bool()> seated_;
};

}  // namespace zksim
