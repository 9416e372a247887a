/*
 * Builds a backplane's identity image and a carrier's power-on registers. The constructor fills
 * the register file first, then carrier_power_on sets up the EEPROM and bootloader state.
 */
#include "i2c/backplane.h"

namespace zksim {

std::vector<uint8_t> make_backplane_nvram(const BackplaneNvramDesc& d) {
  constexpr size_t kImage = 128;
  std::vector<uint8_t> image(256, 0);
  image[0] = 1;  // image format
  image[2] = static_cast<uint8_t>(d.id >> 8);
  image[3] = static_cast<uint8_t>(d.id);
  image[5] = d.bays;
  image[6] = d.bays;
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < kImage; ++i) sum = static_cast<uint8_t>(sum + image[i]);
  // With id 0x0100 and 4 bays the sum is 1+1+4+4 = 10, so this byte becomes 0xF6.
  image[kImage - 1] = static_cast<uint8_t>(-sum + (d.bad_sum ? 1 : 0));
  return image;
}

DriveCarrier::DriveCarrier(uint8_t address, const CarrierDesc& d, std::function<bool()> seated)
    : I2cRegisters(address, 256), absent_(d.absent), seated_(std::move(seated)) {
  regs()[0] = address;
  regs()[1] = d.type;
  regs()[2] = d.firmware;
  regs()[9] = d.box;
  regs()[12] = d.bootloader;
  carrier_power_on(d);
}

}  // namespace zksim
