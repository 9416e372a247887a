// zknrd-sim's backplane options and its `backplane` command as a user runs
// them: a second side's NVRAM at the other address serves bays 5-8, a
// carrier's box number is set at power-on, and bad option words are refused
// before anything boots.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"

namespace {

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(BackplaneOptions, ShapeTheBackplanesAtPowerOn) {
  std::string out;
  ASSERT_EQ(zktest::run_simulator("--memory --drives 6 --cache --backplane both --bp-nvram 2:at=0xA2 "
                                  "--carrier 1:2:box=7 --carrier 1:4:fw=9 --klog",
                                  "bus 1\\ndrives\\nbackplane\\nquit\\n", &out),
            0)
      << out;
  EXPECT_TRUE(has(out, "ALERT: Vesta Carrier in bay 2 reports invalid box number, 7")) << out;
  // Side 2: group 2, its drives in bays 5 and 6 on the carriers at 0xD8 and
  // 0xDA.
  EXPECT_TRUE(has(out, "connector 2I\nbox_on_port 1\n")) << out;
  EXPECT_TRUE(has(out, "bay_count 4\ndrive_map 30000000")) << out;
  EXPECT_TRUE(has(out, "D004 present unassigned")) << out;
  EXPECT_TRUE(has(out, "place 2I:1:5")) << out;
  EXPECT_TRUE(has(out, "place 2I:1:6")) << out;
  EXPECT_TRUE(has(out, "side 1 cable on nvram 0xA0 id 0x0100 bays 4 sum ok")) << out;
  EXPECT_TRUE(has(out, "side 1 bay 2 carrier present type 1 fw 5 box 7 led3 0x00 led5 0x00 wp 0 r13 0x00")) << out;
  EXPECT_TRUE(has(out, "side 1 bay 4 carrier present type 1 fw 9 box 1")) << out;
  EXPECT_TRUE(has(out, "side 2 cable on nvram 0xA2 id 0x0100 bays 4 sum ok")) << out;
  EXPECT_TRUE(has(out, "side 2 bay 2 carrier present")) << out;
  EXPECT_TRUE(has(out, "side 2 bay 3 carrier absent")) << out;
}

TEST(BackplaneOptions, BadWordsAreRefused) {
  for (const char* option : {"--backplane 3", "--bp-nvram 1:id=0x10000", "--carrier 1:5:absent", "--carrier 2:1:colour=3"}) {
    SCOPED_TRACE(option);
    std::string out;
    EXPECT_NE(zktest::run_simulator(std::string("--memory --cache ") + option, "quit\\n", &out), 0) << out;
    EXPECT_TRUE(has(out, "takes")) << out;
  }
}

}  // namespace
