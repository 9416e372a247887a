// A volume that lost a member is given a spare: the simulator's `spare`
// sends the configuration back accepting the missing member, the spare
// takes the member's place at once and is rebuilt, and the volume keeps its
// data in the next life. On a SAS board a drive moved into another bay
// keeps its own number (placement is by the drive's address), so it never
// replaces the missing member by itself: making it the spare is how the
// volume gets it back.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct Board {
  const char* board;
  const char* members;
  const char* spare;
  std::vector<const char*> lose;  // what takes a member away (and moves a drive)
};

class SpareForDegraded : public LivesTest, public testing::WithParamInterface<Board> {};

TEST_P(SpareForDegraded, TheSpareReplacesTheMissingMemberAndKeepsTheData) {
  const Board& b = GetParam();
  zkhost::SimOptions o = machine(3, false, b.board);
  life(o, [&] {
    ASSERT_NE(run(std::string("create 1 ") + b.members + " 8M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
    for (const char* c : b.lose) ASSERT_EQ(run(c), "ok\n") << c;
    ASSERT_TRUE(volumes_show("state DEGRADED")) << volumes();
    run("sleep 15");
    ASSERT_EQ(run(std::string("spare 0 ") + b.spare), "spares of U00 set\n");
    ASSERT_TRUE(volumes_show(std::string("state OK spare D0") + (b.spare[1] ? "" : "0") + b.spare + " for "))
        << volumes();
    EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
  });
  start(o);
  EXPECT_EQ(volumes().find("FAILED"), std::string::npos) << volumes();
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(Boards, SpareForDegraded,
                         testing::Values(Board{"ahci", "0,1", "2", {"pull 1"}},
                                         Board{"sas", "8,9", "10", {"pull 8", "pull 10", "insert 8 10"}}),
                         [](const testing::TestParamInfo<Board>& i) { return std::string(i.param.board); });

}  // namespace
