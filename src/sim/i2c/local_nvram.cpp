#include <algorithm>
#include <initializer_list>

#include "i2c/nvram_images.h"

#include "cachemod/manufacturing_block.h"

namespace zksim {

namespace {

uint8_t sum(const uint8_t* p, size_t from, size_t to) {
  uint8_t s = 0;
  for (size_t i = from; i <= to; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

// Sets the two check bytes of a copy.
void seal(uint8_t* copy) {
  copy[kLocalNvramImageSize - 1] = 0;
  copy[kLocalNvramImageSize - 1] = static_cast<uint8_t>(0x100 - sum(copy, kLocalNvramBodyStart, kLocalNvramImageSize - 1));
  copy[1] = 0;
  copy[1] = static_cast<uint8_t>(0x100 - sum(copy, 1, 5));
}

}  // namespace

std::vector<uint8_t> make_local_nvram(const std::vector<uint8_t>& image) {
  std::vector<uint8_t> device(kLocalNvramDeviceSize, 0);
  std::copy_n(image.begin(), std::min(image.size(), kLocalNvramImageSize), device.begin());
  seal(device.data());
  std::copy_n(device.begin(), kLocalNvramImageSize, device.begin() + kLocalNvramImageSize);
  uint8_t* second = device.data() + kLocalNvramImageSize;
  second[0] = 0;
  seal(second);
  return device;
}

void arm_local_nvram_phys(uint8_t* device, uint8_t mask) {
  for (uint8_t* copy : {device, device + kLocalNvramImageSize}) {
    uint8_t& phys = copy[kLocalNvramPhyEnable];
    uint8_t& asked = copy[kLocalNvramPhyEnable + 1];
    const uint8_t before = static_cast<uint8_t>(phys + asked);
    phys = mask;
    asked |= 0x01;
    copy[kLocalNvramImageSize - 1] = static_cast<uint8_t>(copy[kLocalNvramImageSize - 1] + before - phys - asked);
  }
}

bool local_nvram_body_ok(const uint8_t* copy) {
  return sum(copy, kLocalNvramBodyStart, kLocalNvramImageSize - 1) == 0;
}

bool local_nvram_header_ok(const uint8_t* copy) { return sum(copy, 1, 5) == 0; }

std::vector<uint8_t> make_cache_nvram() {
  std::vector<uint8_t> image(kCacheNvramSize, 0);
  // The factory's area is left blank.
  std::fill(image.begin() + 128, image.end(), 0xFF);
  write_manufacturing_block(image);
  return image;
}

std::vector<uint8_t> make_spd(uint64_t memory_bytes) {
  std::vector<uint8_t> spd(kSpdSize, 0);
  // One rank on a 64-bit bus: x8 devices, eight of them, so that 256 Mbit
  // devices << n give 256 MiB << n; a smaller module has fewer, wider
  // devices (four x16 give 128 MiB, two x32 64 MiB).
  uint8_t density = 0, width = 1;
  while (width < 3 && (256ull << 20 >> (width - 1)) > memory_bytes) ++width;
  while (density < 6 && (256ull << 20 >> (width - 1) << density) < memory_bytes) ++density;
  spd[2] = 0x0B;      // DDR3
  spd[4] = density;   // bits 0-3: 256 Mbit x 2^n
  spd[7] = width;     // ranks code 0 (one), device width code (1: x8, 2: x16, 3: x32)
  spd[8] = 0x03;      // bus width code 3 (64 bits)
  spd[96] = 106;      // the flash-backed module's signature
  return spd;
}

}  // namespace zksim
