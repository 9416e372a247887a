// A member the host failed still answers, and the save that records the
// failure writes its copy too: the copy says the drive is failed. When the
// unit's other member is later replaced by a drive that holds none of its
// data, a start that finds only the failed drive's copy keeps the unit from
// serving the failed drive's older blocks as current; a start that finds
// every member takes the other members' copies and rebuilds the drive.
#include <unistd.h>

#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct FailedCopyRow {
  const char* board;
  const char* level;
  const char* members;
  const char* failed;
  int other_port;  // the other member's port
  bool replaced;   // the other member replaced by a blank drive before the start
};
void PrintTo(const FailedCopyRow& r, std::ostream* os) {
  *os << r.board << " RAID " << r.level << (r.replaced ? " other replaced" : " all back");
}

class HostFailedCopy : public LivesTest, public testing::WithParamInterface<FailedCopyRow> {};

TEST_P(HostFailedCopy, AStartDoesNotServeTheFailedDrivesOlderBlocks) {
  const FailedCopyRow& r = GetParam();
  const bool mirror = std::string(r.level) == "1";
  zkhost::SimOptions o = machine(3, false, r.board);
  life(o, [&] {
    ASSERT_NE(run(std::string("create ") + r.level + " " + r.members + " 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 100 50 5"), "wrote 50 blocks\n");
    ASSERT_EQ(run(std::string("fail ") + r.failed).rfind("failed D", 0), 0u);
    if (mirror) ASSERT_EQ(run("write 0:0:0:0 100 50 6"), "wrote 50 blocks\n");
  });
  if (HasFatalFailure()) return;
  if (r.replaced) {
    const std::string image = dir_.path() + "/drive" + std::to_string(r.other_port);
    ::unlink((image + ".img").c_str());
    ::unlink((image + ".id").c_str());
  }
  start(o);
  const std::string v = volumes();
  const std::string got = run(std::string("check 0:0:0:0 100 50 ") + (mirror ? "6" : "5"));
  if (r.replaced || !mirror) {
    EXPECT_EQ(v.find("state OK"), std::string::npos) << v;
    EXPECT_EQ(v.find("state DEGRADED"), std::string::npos) << v;
    EXPECT_EQ(got.find("mismatch"), std::string::npos) << got;
    EXPECT_EQ(got.find("check ok"), std::string::npos) << got;
    return;
  }
  EXPECT_EQ(got, "check ok 50 blocks\n");
  run("skip 30");
  EXPECT_TRUE(volumes_show("state OK")) << volumes();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostFailedCopy,
                         testing::Values(FailedCopyRow{"sas", "1", "9,8", "9", 0, true}, FailedCopyRow{"ahci", "1", "1,0", "1", 0, true},
                                         FailedCopyRow{"sas", "0", "9,8", "9", 0, true}, FailedCopyRow{"sas", "1", "9,8", "9", 0, false},
                                         FailedCopyRow{"ahci", "0", "1,0", "1", 0, false}),
                         [](const testing::TestParamInfo<FailedCopyRow>& i) {
                           return std::string(i.param.board) + "Raid" + i.param.level +
                                  (i.param.replaced ? "OtherReplaced" : "AllBack");
                         });

}  // namespace
