// The data the simulator's `write` and `check` commands put on a volume:
// every 512-byte block is a function of a seed and its block address, so a
// range written with a seed can be checked again without keeping it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zkhost {

inline constexpr size_t kIoBlockBytes = 512;

// Fills one block of the pattern of `seed` at logical block `lba`.
inline void io_pattern_block(uint64_t seed, uint64_t lba, uint8_t* block) {
  uint64_t x = seed ^ (lba * 0x9E3779B97F4A7C15ull) ^ 0xD1B54A32D192ED03ull;
  for (size_t i = 0; i < kIoBlockBytes; i += 8) {
    // splitmix64: every word of every block differs.
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    uint8_t bytes[8];
    for (size_t b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(z >> (8 * b));
    std::memcpy(block + i, bytes, 8);
  }
}

// A 64-bit digest (FNV-1a) of data read back.
inline uint64_t io_digest(const uint8_t* data, size_t n, uint64_t h = 0xCBF29CE484222325ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
  return h;
}

}  // namespace zkhost
