// A member the host failed, whose place a spare took and rebuilt, missed
// the writes that followed. At the next start the drive is present again
// without the newest configuration copy: the start takes it back as a
// member to be rebuilt, the spare keeps serving its place until that
// rebuild ends and then goes back to being a spare. The drive never serves
// what it missed, not even while its rebuild is under way and the other
// member is taken away.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct Shape {
  const char* name;
  const char* board;
  int drives;
  const char* level;
  const char* members;
  const char* spare;
  const char* failed;  // the member the host fails
  const char* other;   // a member pulled while the failed one is rebuilt
};

class HostFailedBack : public LivesTest, public testing::WithParamInterface<Shape> {
 protected:
  std::string id(const char* drive) { return std::string("D0") + (drive[1] ? "" : "0") + drive; }

  // Life 1: data 5 everywhere, the member failed by the host, the spare
  // rebuilt in its place, then data 6 over the start of each range.
  void first_life(const Shape& s, const zkhost::SimOptions& o) {
    life(o, [&] {
      ASSERT_NE(run(std::string("create ") + s.level + " " + s.members + " 32M").find("created U00"),
                std::string::npos);
      ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
      ASSERT_EQ(run(std::string("spare 0 ") + s.spare), "spares of U00 set\n");
      ASSERT_EQ(run("write 0:0:0:0 0 2048 5"), "wrote 2048 blocks\n");
      ASSERT_EQ(run("write 0:0:0:0 60000 2048 5"), "wrote 2048 blocks\n");
      ASSERT_EQ(run(std::string("fail ") + s.failed), "failed " + id(s.failed) + "\n");
      ASSERT_TRUE(volumes_show("state OK spare " + id(s.spare) + " for " + id(s.failed))) << volumes();
      ASSERT_EQ(run("write 0:0:0:0 0 1024 6"), "wrote 1024 blocks\n");
      ASSERT_EQ(run("write 0:0:0:0 60000 1024 6"), "wrote 1024 blocks\n");
    });
  }
  void expect_the_data() {
    EXPECT_EQ(run("check 0:0:0:0 0 1024 6"), "check ok 1024 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 60000 1024 6"), "check ok 1024 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 1024 1024 5"), "check ok 1024 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 61024 1024 5"), "check ok 1024 blocks\n");
  }
};

// Slow drives keep the start's rebuild of the failed member under way
// while the host reads and the other member goes.
TEST_P(HostFailedBack, TheDriveIsRebuiltAndNeverServesWhatItMissed) {
  const Shape& s = GetParam();
  zkhost::SimOptions o = machine(s.drives, false, s.board);
  first_life(s, o);
  if (HasFatalFailure()) return;
  o.machine.drive_speed = zksim::DriveSpeed{12'000'000, 5'000'000};
  start(o);
  std::string v = volumes();
  EXPECT_NE(v.find("rebuild " + id(s.failed)), std::string::npos) << v;
  EXPECT_NE(v.find("spare " + id(s.spare) + " for " + id(s.failed)), std::string::npos) << v;
  expect_the_data();
  ASSERT_EQ(run(std::string("pull ") + s.other), "ok\n");
  expect_the_data();
}

// At drive speed the start's rebuild ends at once: the drive is a member
// again, the spare a spare, and the data the newest.
TEST_P(HostFailedBack, TheNextStartShowsTheMemberBackAndTheSpareFree) {
  const Shape& s = GetParam();
  zkhost::SimOptions o = machine(s.drives, false, s.board);
  first_life(s, o);
  if (HasFatalFailure()) return;
  start(o);
  ASSERT_TRUE(volumes_show("state OK spare " + id(s.spare) + " id")) << volumes();
  std::string d = run("drives");
  EXPECT_NE(d.find(id(s.failed) + " present member"), std::string::npos) << d;
  EXPECT_NE(d.find(id(s.spare) + " present spare"), std::string::npos) << d;
  expect_the_data();
  ASSERT_EQ(run(std::string("pull ") + s.other), "ok\n");
  expect_the_data();
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostFailedBack,
                         testing::Values(Shape{"ahci_raid1", "ahci", 3, "1", "0,1", "2", "1", "0"},
                                         Shape{"sas_raid1", "sas", 3, "1", "8,9", "10", "9", "8"},
                                         Shape{"ahci_raid5", "ahci", 4, "5", "0,1,2", "3", "1", "0"}),
                         [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

}  // namespace
