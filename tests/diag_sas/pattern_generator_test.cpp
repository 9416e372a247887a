// The SAS link tests' data: the pre-scrambled jitter and high-frequency
// patterns in both forms, checked against a scrambler built here from the
// polynomial (x^16 + x^15 + x^13 + x^4 + 1) bit by bit, and the buffers a
// 16-block run writes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "diag/diag.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The link scrambler as a register of 16 bits: each step puts out the top
// bit, shifts, and feeds the output back into taps 15, 13, 4 and 0.
class Scrambler {
 public:
  explicit Scrambler(bool sata) {
    bits_.fill(1);
    for (int i = 0; i < (sata ? 1 : 6); ++i) mask();
  }
  uint32_t mask() {
    uint32_t m = 0;
    for (int i = 0; i < 32; ++i) {
      const int out = bits_[15];
      for (int b = 15; b > 0; --b) bits_[b] = bits_[b - 1];
      bits_[0] = 0;
      if (out)
        for (int tap : {15, 13, 4, 0}) bits_[tap] ^= 1;
      m |= static_cast<uint32_t>(out) << i;
    }
    return m;
  }

 private:
  std::array<int, 16> bits_;
};

// The 112 dwords of the jitter tolerance pattern by their runs.
std::vector<uint32_t> jitter_pattern() {
  std::vector<uint32_t> p;
  auto run = [&](uint32_t v, int n) { p.insert(p.end(), n, v); };
  run(0x7E7E7E7E, 41), run(0x7E7E7E74, 1), run(0x7EABB5B5, 1), run(0xB5B5B5B5, 12), run(0xB55E4A7E, 1);
  run(0x7E7E7E7E, 41), run(0x7E7E7E6B, 1), run(0x7E544A4A, 1), run(0x4A4A4A4A, 12), run(0x4ABEB57E, 1);
  return p;
}

// One unit's bytes from its dwords: as they are (SATA) or each reversed.
Bytes unit_bytes(const std::vector<uint32_t>& dwords, bool sata) {
  Bytes b;
  for (uint32_t d : dwords)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(sata ? d >> (8 * i) : d >> (8 * (3 - i))));
  return b;
}

enum Kind { kOnly, kRepeatLast, kTail };

Bytes expected_jtpat(bool sata, Kind kind, uint32_t tail) {
  const std::vector<uint32_t> jt = jitter_pattern();
  Scrambler s(sata);
  std::vector<uint32_t> d;
  const size_t n = sata ? 2048 : 256;
  for (size_t k = 0; k < n; ++k) {
    if (kind == kOnly || k < 112)
      d.push_back(jt[k % 112] ^ s.mask());
    else if (kind == kTail)
      d.push_back(tail ^ s.mask());
    else
      d.push_back(d.back());
  }
  return unit_bytes(d, sata);
}

Bytes expected_two_dwords(bool sata, uint32_t first, uint32_t second, bool scrambled) {
  Scrambler s(sata);
  std::vector<uint32_t> d;
  for (size_t k = 0; k < (sata ? 2048u : 256u); ++k) {
    const uint32_t m = s.mask();
    d.push_back((k & 1 ? second : first) ^ (scrambled ? m : 0));
  }
  return unit_bytes(d, sata);
}

TEST(SasPatterns, GeneratorsFollowTheScramblerInBothForms) {
  EXPECT_EQ(std::vector<uint32_t>(jtpat, jtpat + JTPAT_DWORDS), jitter_pattern());
  struct Case {
    Kind kind;
    u32 flags;
  };
  for (bool sata : {true, false}) {
    const size_t unit = sata ? 8192 : 1024;
    for (Case c : {Case{kOnly, GEN_JTPAT_ONLY}, Case{kRepeatLast, 0}, Case{kTail, GEN_JTPAT_D10_2_TAIL},
                   Case{kOnly, GEN_JTPAT_ONLY | GEN_JTPAT_D10_2_TAIL}}) {
      SCOPED_TRACE(testing::Message() << (sata ? "SATA" : "SAS") << " flags 0x" << std::hex << c.flags);
      // A buffer of one unit and a half: only the first unit is written.
      Bytes got(unit + unit / 2, 0xEE);
      Gen_JTPAT(got.data(), static_cast<u32>(got.size()), sata, c.flags, 0x12345678);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + unit), expected_jtpat(sata, c.kind, 0x12345678));
      EXPECT_EQ(Bytes(got.begin() + unit, got.end()), Bytes(unit / 2, 0xEE));
    }
    for (bool scrambled : {true, false}) {
      SCOPED_TRACE(testing::Message() << (sata ? "SATA" : "SAS") << " two dwords, scrambled " << scrambled);
      Bytes got(unit, 0);
      Gen_Two_Dword_Pattern(got.data(), static_cast<u32>(unit), sata, 0x4A4A4A4A11223344ull, scrambled);
      EXPECT_EQ(got, expected_two_dwords(sata, 0x11223344, 0x4A4A4A4A, scrambled));
    }
    // A buffer smaller than the unit is left alone.
    Bytes small(unit - 4, 0xEE);
    Gen_JTPAT(small.data(), static_cast<u32>(small.size()), sata, GEN_JTPAT_ONLY, 0);
    Gen_Two_Dword_Pattern(small.data(), static_cast<u32>(small.size()), sata, 0, 1);
    EXPECT_EQ(small, Bytes(unit - 4, 0xEE));
  }
}

TEST(SasPatterns, SixteenBlocksHoldOneSataUnitAndEightSasUnits) {
  struct Case {
    u32 subtest;
    Bytes sas_unit, sata_unit;
  };
  const Case cases[] = {
      {1, expected_jtpat(false, kOnly, 0), expected_jtpat(true, kOnly, 0)},
      {2, Bytes(1024, 0), Bytes(8192, 0)},
      {4, expected_jtpat(false, kRepeatLast, 0), expected_jtpat(true, kRepeatLast, 0)},
      {8, expected_two_dwords(false, 0x4A4A4A4A, 0x4A4A4A4A, true),
       expected_two_dwords(true, 0x4A4A4A4A, 0x4A4A4A4A, true)},
      {16, expected_jtpat(false, kTail, 0x4A4A4A4A), expected_jtpat(true, kTail, 0x4A4A4A4A)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtest);
    Bytes sas(8192, 0xEE), sata(8192, 0xEE);
    fill_pattern_buffers(c.subtest, sas.data(), sata.data(), 8192);
    EXPECT_EQ(sata, c.sata_unit);
    for (size_t at = 0; at < 8192; at += 1024)
      EXPECT_EQ(Bytes(sas.begin() + static_cast<long>(at), sas.begin() + static_cast<long>(at) + 1024), c.sas_unit)
          << "SAS unit at " << at;
  }
}

}  // namespace
