// A RAID 0 member pulled while the controller runs fails its unit. Put back,
// the member's own drive is taken as it stands once the host accepts the
// unit; a blank drive put in its place holds none of the unit's data and
// nothing can rebuild it, so the unit stays FAILED: the accept is refused,
// and a restart takes the blank no more than the accept did.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct Row {
  const char* board;
  const char* members;
  const char* member;
  bool blank;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.board << (r.blank ? " blank" : " own drive"); }

class Raid0Replacement : public LivesTest, public testing::WithParamInterface<Row> {};

TEST_P(Raid0Replacement, OnlyTheMembersOwnDriveIsTakenBackByAnAccept) {
  const Row& r = GetParam();
  zkhost::SimOptions o = machine(3, false, r.board);
  const std::string member = r.member;
  life(o, [&] {
    ASSERT_NE(run(std::string("create 0 ") + r.members + " 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 100 50 5"), "wrote 50 blocks\n");
    ASSERT_EQ(run("pull " + member), "ok\n");
    ASSERT_EQ(run("insert " + member + (r.blank ? " blank" : "")), "ok\n");
    run("skip 30");
    ASSERT_TRUE(volumes_show("state FAILED")) << volumes();
    if (!r.blank) {
      EXPECT_NE(run("accept 0").find("accepted U00"), std::string::npos);
      EXPECT_TRUE(volumes_show("state OK")) << volumes();
      EXPECT_EQ(run("check 0:0:0:0 100 50 5"), "check ok 50 blocks\n");
      return;
    }
    EXPECT_EQ(run("accept 0").find("accepted"), std::string::npos);
    EXPECT_NE(volumes().find("state FAILED"), std::string::npos) << volumes();
    EXPECT_EQ(run("check 0:0:0:0 100 50 5").find("check ok"), std::string::npos);
  });
  if (!r.blank || HasFailure()) return;
  start(o);
  EXPECT_NE(volumes().find("state FAILED"), std::string::npos) << volumes();
  EXPECT_EQ(run("accept 0").find("accepted"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 100 50 5").find("check ok"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, Raid0Replacement,
                         testing::Values(Row{"ahci", "0,1", "1", true}, Row{"sas", "8,9", "9", true},
                                         Row{"ahci", "0,1", "1", false}, Row{"sas", "8,9", "9", false}),
                         [](const testing::TestParamInfo<Row>& i) {
                           return std::string(i.param.board) + (i.param.blank ? "Blank" : "OwnDrive");
                         });

}  // namespace
