#include "cachemod/manufacturing_block.h"

#include <algorithm>

namespace zksim {

void write_manufacturing_block(std::vector<uint8_t>& image, const std::string& serial, uint8_t revision) {
  if (image.size() < kManufacturingBlockOffset + 128) return;
  std::vector<uint8_t> b;
  size_t n = std::min<size_t>(serial.size(), 15);
  uint16_t item = static_cast<uint16_t>(3 + n);
  b.push_back(0x8D);  // large item 13
  b.push_back(static_cast<uint8_t>(item));
  b.push_back(static_cast<uint8_t>(item >> 8));
  b.push_back(0x3D);  // the serial number
  b.push_back(static_cast<uint8_t>(n));
  b.push_back(0);
  b.insert(b.end(), serial.begin(), serial.begin() + static_cast<long>(n));
  // The revision item: three bytes, the revision and a byte that makes the
  // block sum to 0 through the end tag.
  b.push_back(0x72);
  b.push_back(revision);
  size_t adjust = b.size();
  b.push_back(0);
  b.push_back(0x78);  // the end
  uint8_t sum = 0;
  for (uint8_t v : b) sum = static_cast<uint8_t>(sum + v);
  b[adjust] = static_cast<uint8_t>(0x100 - sum);
  std::copy(b.begin(), b.end(), image.begin() + kManufacturingBlockOffset);
}

}  // namespace zksim
