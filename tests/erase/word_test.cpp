// The erase's word arithmetic and its fills, on their own: the overall
// percent SENSE_ERASE reports for multi-pass erases, and the pieces'
// pseudo-random data, checked against the DMA engine model's own stream.
#include <gtest/gtest.h>

#include <vector>

#include "bkgnd/erase.h"
#include "cachemod/dma_engine.h"

namespace {

uint16_t word(unsigned state, unsigned pass, unsigned pattern, unsigned percent, bool finally = false) {
  return uint16_t(state | pass << 3 | pattern << 5 | percent << 8 | (finally ? 0x8000 : 0));
}

TEST(EraseWord, OverallPercentOfMultiPassErases) {
  struct Case {
    const char* name;
    uint16_t in;
    uint16_t out;
  } cases[] = {
      {"pattern 2, pass 1, 50 %", word(2, 1, 2, 50), word(2, 1, 2, 75)},
      {"pattern 3, pass 1 just begun", word(2, 1, 3, 0), word(2, 1, 3, 33)},
      {"pattern 3, pass 2 at 50 %", word(2, 2, 3, 50, true), word(2, 2, 3, 83, true)},
      {"pattern 3 complete", word(3, 2, 3, 100), word(3, 2, 3, 100)},
      {"one pass of zeros: unchanged", word(2, 0, 1, 40), word(2, 0, 1, 40)},
      {"pattern 0: unchanged", word(2, 0, 0, 40), word(2, 0, 0, 40)},
      {"queued: unchanged", word(1, 0, 3, 0), word(1, 0, 3, 0)},
      {"a failure's reason: unchanged", uint16_t(0x6904 | 3 << 5), uint16_t(0x6904 | 3 << 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(erase_adjust_percent_complete(c.in), c.out) << c.name;
}

// Pattern 2's first pass and pattern 3's first two passes are the LFSR
// stream seeded with the fixed word and the piece's block; pattern 3's
// first is inverted. Each piece's data depend on where it lies.
TEST(EraseWord, PseudoRandomPassesAreTheEnginesStreamAtTheBlock) {
  constexpr uint64_t kFirst = 0xAB196390BDF67899ull, kSecond = 0x1928374699112345ull;
  struct Case {
    unsigned pattern, pass;
    bool inverted;
  } cases[] = {{2, 0, false}, {3, 0, true}, {3, 1, false}};
  for (const Case& c : cases) {
    for (uint64_t block : {0ull, 256ull, 0x123456789ull}) {
      std::vector<uint32_t> got(2 * 512 / 4), want(got.size());
      erase_fill_pattern_buffer(got.data(), 2, word(2, c.pass, c.pattern, 0), block);
      zksim::lfsr_stream(kFirst, kSecond + block, c.inverted, want.data(), want.size());
      EXPECT_EQ(got, want) << "pattern " << c.pattern << " pass " << c.pass << " block " << block;
    }
  }
  std::vector<uint32_t> a(128), b(128);
  erase_fill_pattern_buffer(a.data(), 1, word(2, 0, 2, 0), 0);
  erase_fill_pattern_buffer(b.data(), 1, word(2, 0, 2, 0), 1);
  EXPECT_NE(a, b);
}

}  // namespace
