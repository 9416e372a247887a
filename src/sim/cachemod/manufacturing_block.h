// The factory's manufacturing block in the cache module's NVRAM: bytes
// 128-255, a large item 13 holding the module's serial number (sub-item
// 0x3D), a hardware-revision item, and the end item, with the block's bytes
// summing to 0 through the end tag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zksim {

inline constexpr size_t kManufacturingBlockOffset = 128;
inline constexpr const char* kCacheModuleSerial = "ZKCM0A1B2C3D4E5";  // 15 characters
inline constexpr uint8_t kCacheModuleRevision = 0x03;

// Writes the block into a 256-byte cache NVRAM image.
void write_manufacturing_block(std::vector<uint8_t>& image, const std::string& serial = kCacheModuleSerial,
                               uint8_t revision = kCacheModuleRevision);

}  // namespace zksim
