// Expanding and transforming a volume while the host uses it: more drives,
// another level, a larger size; the data move chunk by chunk through a
// buffer the cache module lends, and what the host wrote reads back.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "bkgnd/expand_services.h"
#include "expand/expand_fixture.h"
#include "ris/ris_image.h"

namespace {

using expandtest::Bytes;
using expandtest::ExpandTest;

TEST_F(ExpandTest, Raid5GrowsFromThreeToFourDrivesAndKeepsItsData) {
  start();
  make("5", "0,1,2", "64M");
  write_whole(7);
  slow_drives(20);
  ASSERT_EQ(run("expand 0 0,1,2,3 5 96M"), "expanding U00\n");
  // Blocks left fall while the chunks move.
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return volumes_line().find("state EXPANDING") != std::string::npos; }));
  uint64_t first = blocks_left();
  ASSERT_TRUE(zktest::eventually(kernel(), [&] {
    uint64_t now = blocks_left();
    return now && now < first;
  })) << volumes_line();
  slow_drives(0);
  ASSERT_TRUE(ends_ok()) << volumes_line();

  std::vector<std::string> texts = event_texts();
  std::string wanted[] = {"State change, logical drive 0, new state=NEEDS_EXPAND",
                          "State change, logical drive 0, new state=EXPANDING",
                          "State change, logical drive 0, new state=OK"};
  size_t at = 0;
  for (const std::string& t : texts)
    if (at < 3 && t == wanted[at]) ++at;
  EXPECT_EQ(at, 3u) << "events in order";

  rescan_keeping_image();
  EXPECT_EQ(volume_.ld()->blocks_on_volume, 196608u);
  auto volumes = host_volumes();
  ASSERT_EQ(volumes.size(), 1u);
  sgtool::Run cap = tool(volumes[0], {"sg_readcap", "--16"});
  if (cap.exit_code != -1) {
    EXPECT_NE(cap.out.find("Number of logical blocks=196608"), std::string::npos) << cap.all();
  }
  EXPECT_TRUE(volume_.reads_back(0, 131072, 2048));
  EXPECT_TRUE(rows_xor_to_zero({0, 1, 2, 3}));
}

TEST(ExpandRules, ChunkSizesAndTheirArithmetic) {
  EXPECT_EQ(least_common_multiple(4, 6), 12u);
  EXPECT_EQ(least_common_multiple(5, 0), 0xFFFFFFFFu);
  EXPECT_EQ(least_common_multiple(6, 3), 6u);
  EXPECT_EQ(least_common_multiple(7, 7), 7u);
  EXPECT_EQ(CLZQ(0), 64u);
  EXPECT_EQ(CLZQ(1), 63u);
  EXPECT_EQ(CLZQ(1ull << 32), 31u);

  struct Case {
    u16 old_strip, new_strip;
    u32 old_row, new_row;
    u32 chunk;
  } cases[] = {
      {128, 128, 256, 384, 384},  // same strip: one new row
      {128, 64, 256, 192, 768},   // other strip: both rows whole
      {128, 64, 0, 192, 0xFFFFFFFF},
      {128, 64, 1, 192, 192},
      {128, 256, 384, 768, 768},
  };
  for (const Case& c : cases) {
    logical_data o{}, n{};
    o.distribution_factor = c.old_strip;
    n.distribution_factor = c.new_strip;
    o.blocks_per_row = c.old_row;
    n.blocks_per_row = c.new_row;
    o.parity_groups = n.parity_groups = 1;
    EXPECT_EQ(expand_iteration_block_count(&o, &n), c.chunk) << c.old_row << " to " << c.new_row;
  }
}

}  // namespace
