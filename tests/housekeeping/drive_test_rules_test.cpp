// The drive test's read blocks: bit 2 alone walks 0, a third, two thirds,
// the last block and back by the test direction; bit 1 alone takes the first
// or last block; both take a random block within the drive.
#include <gtest/gtest.h>

#include "bkgnd/housekeeping.h"

namespace {

TEST(DriveTestReadBlock, FollowsTheDirection) {
  constexpr u64 cap = 3000;
  const u64 walk[] = {0, 1000, 2000, 2999, 2000, 1000};
  for (u32 d = 0; d < 6; ++d) EXPECT_EQ(drive_test_read_block(0x04, d, cap, 12345), walk[d]) << d;
  EXPECT_EQ(drive_test_read_block(0x02, 0, cap, 12345), 0u);
  EXPECT_EQ(drive_test_read_block(0x02, 1, cap, 12345), 2999u);
  EXPECT_EQ(drive_test_read_block(0x06, 4, cap, 12345), 12345u % cap);
  EXPECT_EQ(drive_test_read_block(0x04, 0, 0, 1), 0u) << "no capacity, no division";
}

}  // namespace
