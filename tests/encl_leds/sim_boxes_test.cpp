// The board's I2C boxes as a user sees them through zknrd-sim: the
// console's `show box_info` listing of both backplanes.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"

namespace {

TEST(SimBoxes, ShowBoxInfoListsBothBackplanes) {
  std::string out;
  ASSERT_EQ(zktest::run_simulator("--memory --drives 6 --cache --backplane", "console show box_info\\nquit\\n", &out), 0)
      << out;
  const std::string box0 =
      "Box 0\n    Flags: 0x0\n    Type: 0\n    Protocol: 0x4\n    PortID: 1I\n    Box on port: 1\n"
      "    Bay count: 4\n    Drive present map: 0x000000000000000F\n    Drive install map: 0x000000000000000F\n"
      "    First bay index: 0\n    First bay phy index: 0\n    Second group phy index: 0\n"
      "    Second group index: 0\n    Int Conn: 0x1\n    GroupID: 3\n";
  EXPECT_NE(out.find(box0), std::string::npos) << out;
  for (const char* line : {"Box 1\n", "    PortID: 2I\n", "    Int Conn: 0x2\n", "    First bay index: 4\n",
                           "    Second group index: 4\n", "    Drive present map: 0x0000000000000003\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// A backplane whose connector the board's port table does not name (the
// blade board's second one) lists its port as unknown, and the rest of its
// record after it.
TEST(SimBoxes, AnUnnamedPortListsAsUnknown) {
  std::string out;
  ASSERT_EQ(zktest::run_simulator("--memory --board sas-blade --phy-enable 0xff --cache",
                                  "console show box_info\\nquit\\n", &out),
            0)
      << out;
  EXPECT_NE(out.find("Box 1\n    Flags: 0x0\n    Type: 0\n    Protocol: 0x4\n    PortID: ??\n    Box on port: 0\n"
                     "    Bay count: 4\n"),
            std::string::npos)
      << out;
}

}  // namespace
