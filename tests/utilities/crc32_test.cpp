// The CRC-32 equals the common reflected IEEE 802.3 CRC-32.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "resource/crc32.h"

namespace {

// Bit at a time, reflected polynomial: an implementation independent of the
// table-driven one under test.
uint32_t reference_crc(const std::vector<uint8_t>& bytes) {
  // The register starts at all ones and is complemented at the end, so an empty input gives
  // ~0xFFFFFFFF = 0, which agrees with the empty cases in KnownValues.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    // The low bit leaves first, and the polynomial is mixed in when that bit was 1. This bit order
    // must match the reflected polynomial.
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The parameter is a plain function pointer, so a lambda passed here cannot capture anything.
std::vector<uint8_t> pattern(size_t n, uint8_t (*at)(size_t)) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = at(i);
  return v;
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string text;
    uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) {
    // The named vector keeps the bytes alive while crc32 reads through the pointer.
    auto b = bytes_of(c.text);
    EXPECT_EQ(crc32(b.data(), static_cast<u32>(b.size())), c.crc) << '"' << c.text << '"';
  }
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(Crc32, MatchesTheBitwiseReferenceOnBinaryPatterns) {
  // The 256-byte pattern holds each byte value once. 4099 and 513 are not multiples of 4, so those
  // inputs also end in an odd tail.
  const std::vector<std::vector<uint8_t>> inputs = {
      std::vector<uint8_t>(1, 0x00),
      std::vector<uint8_t>(32, 0x00),
      std::vector<uint8_t>(32, 0xFF),
      std::vector<uint8_t>{0x80, 0x01, 0x7F, 0xFE},
      pattern(256, [](size_t i) { return static_cast<uint8_t>(i); }),
      pattern(4099, [](size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }),
      pattern(513, [](size_t i) { return static_cast<uint8_t>(i & 1 ? 0xAA : 0x55); }),
  };
  for (size_t n = 0; n < inputs.size(); ++n) {
    const auto& in = inputs[n];
    EXPECT_EQ(crc32(in.data(), static_cast<u32>(in.size())), reference_crc(in)) << "input " << n;
  }
  // Known values of the reference itself, so that both cannot drift together.
  EXPECT_EQ(reference_crc(std::vector<uint8_t>(32, 0x00)), 0x190A55ADu);
  EXPECT_EQ(reference_crc(std::vector<uint8_t>(32, 0xFF)), 0xFF6CAB0Bu);
}

}  // namespace
