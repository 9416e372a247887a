// The firmware's generator: 15-bit draws, seeded by srand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

// These are defined in a translation unit of their own, because rand and srand here mean the C
// library's functions from <cstdlib>.
int probe_rand();
void probe_srand(unsigned int seed);

namespace {

std::vector<int> draws(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(probe_rand());
  return v;
}

TEST(FirmwareRand, DrawsSpreadOverFifteenBits) {
  probe_srand(1);
  std::set<int> seen;
  int high = 0;
  for (int d : draws(4000)) {
    ASSERT_GE(d, 0);
    ASSERT_LE(d, 0x7FFF);
    seen.insert(d);
    // Bit 14 should be set in about half of the 4000 draws, and the limits allow 400 either side
    // of 2000.
    if (d >= 0x4000) ++high;
  }
  EXPECT_GT(seen.size(), 3500u);
  EXPECT_GT(high, 1600);
  EXPECT_LT(high, 2400);
}

TEST(FirmwareRand, SeedDecidesTheSequence) {
  probe_srand(1);
  auto first = draws(8);
  EXPECT_EQ(first, (std::vector<int>{16838, 5758, 10113, 17515, 31051, 5627, 23010, 7419}));
  // Seeding again must restart the sequence from its first draw, whatever was drawn before.
  probe_srand(1);
  EXPECT_EQ(draws(8), first);
  probe_srand(12345);
  EXPECT_NE(draws(8), first);
}

TEST(FirmwareRand, IsNotTheCLibrarys) {
  probe_srand(1);
  std::srand(99);  // reseeding the C library's leaves the firmware's alone
  EXPECT_EQ(probe_rand(), 16838);
}

}  // namespace
