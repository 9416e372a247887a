// A volume that failed (two RAID 5 members pulled after a write) and whose
// members are all back at the next start is not expanded: the expand is
// refused, asked twice as a host would retry it, and the volume stays
// FAILED on its own layout instead of coming back OK over a layout its
// data never had.
#include <string>

#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct Board {
  const char* name;
  const char* members;   // the RAID 5's four drives; the middle two are pulled
  const char* pulled[2];
  const char* expanded;  // the members and a fifth drive
};

class FailedExpand : public LivesTest, public testing::WithParamInterface<Board> {};

TEST_P(FailedExpand, IsRefusedAndTheVolumeStaysFailedOnItsLayout) {
  const Board& b = GetParam();
  life(machine(5, false, b.name), [&] {
    ASSERT_NE(run(std::string("create 5 ") + b.members + " 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 100 64 1"), "wrote 64 blocks\n");
    ASSERT_EQ(run(std::string("pull ") + b.pulled[0]), "ok\n");
    ASSERT_EQ(run(std::string("pull ") + b.pulled[1]), "ok\n");
    ASSERT_TRUE(volumes_show("state FAILED")) << volumes();
  });
  start(machine(5, true, b.name));
  ASSERT_TRUE(volumes_show("state FAILED")) << volumes();
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(run(std::string("expand 0 ") + b.expanded).find("refused"), std::string::npos) << i;
  EXPECT_TRUE(volumes_show(std::string("drives ") + b.members + " blocks 32768 strip 128 state FAILED", 5000))
      << volumes();
}

INSTANTIATE_TEST_SUITE_P(Boards, FailedExpand,
                         testing::Values(Board{"ahci", "0,1,2,3", {"1", "2"}, "0,1,2,3,4"},
                                         Board{"sas", "8,9,10,11", {"9", "10"}, "8,9,10,11,12"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
