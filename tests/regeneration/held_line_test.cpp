// Dirty lines held by the cache module over a power cut, on a RAID 5 that
// had lost a member: at the next start the lines are written out, and
// filling a line first needs the lost member's blocks rebuilt from the
// others into the module's memory, around the blocks the line already
// holds. The start flushes them, the rebuild goes on, and every write reads
// back.
#include "lives/lives_fixture.h"

namespace {

struct HeldLineCase {
  const char* board;
  const char* members;
  const char* lost;
};

class HeldLine : public livestest::LivesTest, public testing::WithParamInterface<HeldLineCase> {};

TEST_P(HeldLine, ADegradedRaid5FlushesItsHeldLinesAtStart) {
  const HeldLineCase& c = GetParam();
  zkhost::SimOptions o = machine(5, true, c.board);
  life(o, [&] {
    ASSERT_NE(run(std::string("create 5 ") + c.members + " 8M 32").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  life_ending_in_a_cut(o, [&] {
    return says(std::string("fail ") + c.lost, "failed D") && says("write 0:0:0:0 7612 1200 1006", "wrote") &&
           says("write 0:0:0:0 14842 5 1007", "wrote") && says("write 0:0:0:0 14827 4 1008", "wrote");
  });
  start(o);
  EXPECT_TRUE(klog_has("load_cache_status: 1 dirty lines found"));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("Power-up-flush complete"); }));
  EXPECT_EQ(run("check 0:0:0:0 7612 1200 1006"), "check ok 1200 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 14842 5 1007"), "check ok 5 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 14827 4 1008"), "check ok 4 blocks\n");
  EXPECT_TRUE(volumes_show("state OK")) << volumes();
}

INSTANTIATE_TEST_SUITE_P(Boards, HeldLine,
                         testing::Values(HeldLineCase{"ahci", "0,1,2,3,4", "3"},
                                         HeldLineCase{"sas", "8,9,10,11,12", "11"}),
                         [](const testing::TestParamInfo<HeldLineCase>& i) { return std::string(i.param.board); });

}  // namespace
