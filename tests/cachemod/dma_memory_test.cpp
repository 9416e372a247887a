// The DMA engine model's fills and checks of the module's memory, on the
// engine alone over a memory window of the arena: the LFSR stream against a
// word-by-word reference, streams that cross the engine's pieces and the
// segments of a list at odd places, and the memory's faults (stuck bits,
// poisoned reads) as the memory test meets them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cachemod/dma_engine.h"
#include "kernel/dma.h"
#include "zkplat/kernel.h"

namespace {

using Words = std::vector<uint32_t>;

// Four 32-bit lanes interleaved word by word, each stepping
// x -> (x >> 1) | ((b0 ^ b1 ^ b2 ^ b22) << 31).
Words reference(uint64_t first, uint64_t second, bool inverted, size_t count) {
  uint32_t lane[4] = {static_cast<uint32_t>(first), static_cast<uint32_t>(first >> 32),
                      static_cast<uint32_t>(second), static_cast<uint32_t>(second >> 32)};
  Words out(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t& x = lane[i % 4];
    out[i] = inverted ? ~x : x;
    uint32_t bit = ((x >> 0) ^ (x >> 1) ^ (x >> 2) ^ (x >> 22)) & 1u;
    x = (x >> 1) | (bit << 31);
  }
  return out;
}

struct Seeds {
  uint64_t first, second;
};
// The memory test's first seeds, all zeros (a stuck stream), all ones, and
// lanes whose tap bits differ.
const Seeds kSeeds[] = {{0xAB196390BDF67899ull, 0x1928374699112345ull},
                        {0, 0},
                        {~0ull, ~0ull},
                        {0x0040000700000001ull, 0x80000000FFFFFFFEull}};

TEST(LfsrStream, MatchesTheWordByWordStream) {
  constexpr size_t kWords = (3u << 20) / 4 + 3;  // a few MiB and a partial row
  for (const Seeds& s : kSeeds)
    for (bool inverted : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << s.first << " " << s.second << " inverted " << inverted);
      Words want = reference(s.first, s.second, inverted, kWords);
      Words got(kWords);
      zksim::lfsr_stream(s.first, s.second, inverted, got.data(), kWords);
      ASSERT_EQ(got, want);
      // Made a piece at a time, pieces of every alignment to the row.
      Words pieces(kWords);
      zksim::LfsrStream stream(s.first, s.second, inverted);
      size_t at = 0;
      for (size_t n = 1; at < kWords; n = n * 7 % 1013 + 1) {
        size_t k = std::min(n, kWords - at);
        stream.next(pieces.data() + at, k);
        at += k;
      }
      ASSERT_EQ(pieces, want);
    }
}

#if defined(ZK_SANITIZE)
// The stream's stores are checked once for the whole range rather than one
// by one: a range that runs one word past its buffer is still reported,
// before any word is written.
TEST(LfsrStream, ARangePastItsBufferIsReported) {
  EXPECT_DEATH(
      {
        Words buffer(1000);
        zksim::LfsrStream(kSeeds[0].first, kSeeds[0].second, false).next(buffer.data(), buffer.size() + 1);
      },
      "heap-buffer-overflow");
}
#endif

// The engine alone: a kernel's arena with a 16 MiB memory window standing
// for the module's memory, CDBs and lists in coherent DMA memory.
class DmaMemory : public ::testing::Test {
 protected:
  static constexpr uint64_t kWindow = 0xC0000000, kSize = 16ull << 20;

  void SetUp() override {
    kernel_.arena().map_memory(kWindow, kSize, -1, 0);
    engine_.attach(&kernel_.arena(), kWindow, kSize);
    cdb_ = static_cast<uint8_t*>(dma_alloc_coherent(nullptr, 4096, &cdb_bus_, GFP_KERNEL));
    ASSERT_NE(cdb_, nullptr);
  }
  void TearDown() override {
    dma_free_coherent(nullptr, 4096, cdb_, cdb_bus_);
    kernel_.arena().unmap_window(kWindow);
  }

  static void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
  static void descriptor(uint8_t* d, uint64_t address, uint32_t length, uint8_t flags) {
    put32(d, static_cast<uint32_t>(address));
    put32(d + 4, static_cast<uint32_t>(address >> 32));
    put32(d + 8, length);
    d[15] = flags;
  }

  // Runs one CDB of `opcode` over the module's memory from `offset`,
  // given as a list of pieces of these lengths (one plain descriptor when
  // there is one piece). True when it completed without the error bit.
  bool run(uint8_t opcode, uint64_t offset, const std::vector<uint32_t>& pieces, uint64_t first, uint64_t second,
           bool inverted = false) {
    memset(cdb_, 0, 4096);
    uint32_t length = 0;
    for (uint32_t p : pieces) length += p;
    put32(cdb_, length);
    cdb_[3] = opcode;
    cdb_[6] = inverted ? 0x20 : 0;
    memcpy(cdb_ + 48, &first, 8);
    memcpy(cdb_ + 56, &second, 8);
    if (pieces.size() == 1) {
      descriptor(cdb_ + 32, kWindow + offset, length, 2);
    } else {
      uint8_t* list = cdb_ + 1024;
      uint64_t at = kWindow + offset;
      for (size_t i = 0; i < pieces.size(); ++i) {
        descriptor(list + 16 * i, at, pieces[i], static_cast<uint8_t>(2 | (i + 1 == pieces.size() ? 0x40 : 0)));
        at += pieces[i];
      }
      descriptor(cdb_ + 32, cdb_bus_ + 1024, static_cast<uint32_t>(16 * pieces.size()), 0x80);
    }
    uint64_t failed = engine_.cdbs_failed();
    engine_.write(0x04, static_cast<uint32_t>(cdb_bus_ >> 32));
    engine_.write(0x00, static_cast<uint32_t>(cdb_bus_));
    return engine_.cdbs_failed() == failed;
  }
  Words memory(uint64_t offset, size_t words) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(engine_.read_memory(offset, words * 4, &bytes));
    Words out(words);
    memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }

  zkplat::Kernel kernel_;
  zksim::DmaEngine engine_;
  uint8_t* cdb_ = nullptr;
  dma_addr_t cdb_bus_ = 0;
};

TEST_F(DmaMemory, FillsAndChecksAcrossPiecesAndSegments) {
  const Seeds s = kSeeds[0];
  // Three pieces of the engine's work, split over segments at odd places.
  const std::vector<uint32_t> split = {100'003, 65'536 - 3, 1, 30'000 - 1};
  const uint32_t length = 100'003 + 65'533 + 1 + 29'999;
  ASSERT_EQ(length % 16, 0u);
  const uint64_t at = 5ull << 20;
  for (bool inverted : {false, true}) {
    SCOPED_TRACE(inverted);
    for (const auto& pieces : {std::vector<uint32_t>{length}, split}) {
      ASSERT_TRUE(run(0x84, at, pieces, s.first, s.second, inverted));
      EXPECT_EQ(memory(at, length / 4), reference(s.first, s.second, inverted, length / 4));
      EXPECT_TRUE(run(0x83, at, pieces, s.first, s.second, inverted));
      EXPECT_FALSE(run(0x83, at, pieces, s.second, s.first, inverted));
    }
  }
  // A pattern fill, then a zero fill, which leaves what lies beside it.
  const uint64_t p1 = 0x0123456789ABCDEFull, p2 = 0xFEDCBA9876543210ull;
  ASSERT_TRUE(run(0x50, at, split, p1, p2));
  EXPECT_TRUE(run(0x40, at, split, p1, p2));
  EXPECT_FALSE(run(0x40, at, split, p2, p1));
  ASSERT_TRUE(run(0x50, at + 16, {length - 32}, 0, 0));
  Words after = memory(at, length / 4);
  EXPECT_EQ(after[0], static_cast<uint32_t>(p1));
  EXPECT_EQ(after[3], static_cast<uint32_t>(p2 >> 32));
  EXPECT_EQ(after[length / 4 - 4], static_cast<uint32_t>(p1));
  for (size_t i = 4; i < length / 4 - 4; ++i) ASSERT_EQ(after[i], 0u) << i;
  EXPECT_TRUE(run(0x40, at + 16, {length - 32}, 0, 0));
  // A length that is not a whole number of rows is refused.
  EXPECT_FALSE(run(0x84, at, {length - 4}, s.first, s.second));
}

// A bit stuck at 1 survives every fill, the zero fill too, and fails the
// check of the stream that has it 0; a poisoned offset fails the check even
// where the data would match, and is reported.
TEST_F(DmaMemory, StuckBitsAndPoisonedReadsFailTheCheck) {
  const Seeds s = kSeeds[0];
  const uint64_t at = 1ull << 20;
  const uint32_t length = 1u << 20;
  Words stream = reference(s.first, s.second, false, length / 4);
  // A bit the stream has 0, in the second segment of the split.
  size_t word = 70'000 / 4;
  int bit = 0;
  while (stream[word] >> bit & 1) ++bit;
  ASSERT_LT(bit, 32);
  engine_.memory_faults().stuck.emplace_back(at + word * 4 + bit / 8, bit % 8);
  const std::vector<uint32_t> split = {65'536 + 48, length - 65'536 - 48};
  ASSERT_TRUE(run(0x84, at, split, s.first, s.second));
  EXPECT_FALSE(run(0x83, at, split, s.first, s.second));
  ASSERT_TRUE(run(0x50, at, {length}, 0, 0));
  EXPECT_EQ(memory(at + word * 4, 1)[0], 1u << bit);
  EXPECT_FALSE(run(0x40, at, {length}, 0, 0));
  engine_.memory_faults().stuck.clear();

  ASSERT_TRUE(run(0x84, at, split, s.first, s.second));
  ASSERT_TRUE(run(0x83, at, split, s.first, s.second));
  engine_.memory_faults().poisoned.insert(at + length - 64);
  EXPECT_FALSE(run(0x83, at, split, s.first, s.second));
  EXPECT_EQ(engine_.take_uncorrectable(), std::vector<uint32_t>{static_cast<uint32_t>(at + length - 64)});
}

}  // namespace
