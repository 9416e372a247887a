// Where the machine exposes the images of its I2C non-volatile memories
// until the I2C engine and its devices are modelled: one 64 KiB area of RAM,
// file-backed when the machine keeps its data on disk.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace zkboard {

inline constexpr uint64_t kI2cImageAreaBase = 0x000A0000;
inline constexpr uint64_t kI2cImageAreaSize = 0x00010000;

struct I2cImage {
  uint32_t handle;   // the firmware's I2C handle (or device number)
  uint32_t offset;   // within the area
  uint32_t size;
};

inline constexpr I2cImage kBootstrapNvram{1, 0x0000, 2048};
inline constexpr I2cImage kHostNvram{2, 0x1000, 4096};
inline constexpr I2cImage kCacheNvram{3, 0x2000, 4096};
inline constexpr I2cImage kLocalNvram{7, 0x3000, 4096};

inline constexpr const I2cImage* find_i2c_image(uint32_t handle) {
  for (const I2cImage* i : {&kBootstrapNvram, &kHostNvram, &kCacheNvram, &kLocalNvram})
    if (i->handle == handle) return i;
  return nullptr;
}

}  // namespace zkboard
