// A drive put in for a member that is too small for the member's range:
// the firmware fails it while it runs, and every later start keeps the
// volume with that member failed, serving its data from the others, as
// for any other failed member.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

class SmallReplacement : public LivesTest {};

TEST_F(SmallReplacement, IsAFailedMemberAtTheNextStartAndTheVolumeKeepsItsData) {
  // 16 MiB of each member's 32 usable MiB (drives of 64 MiB); the
  // replacement's 40 MiB hold the reserved area and 8 MiB.
  zkhost::SimOptions o = machine(3, false);
  life(o, [&] {
    ASSERT_NE(run("create 5 0,1,2 32M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 2048 9"), "wrote 2048 blocks\n");
    ASSERT_EQ(run("write 0:0:0:0 64464 1072 10"), "wrote 1072 blocks\n");
  });
  life(o, [&] {
    ASSERT_EQ(run("pull 1"), "ok\n");
    ASSERT_EQ(run("insert 1 blank 40M"), "ok\n");
    ASSERT_TRUE(volumes_show("state DEGRADED")) << volumes();
  });
  // Two starts: the first finds the small drive, the second the
  // configuration the first saved.
  for (int start_no = 0; start_no < 2; ++start_no) {
    SCOPED_TRACE(start_no);
    life(o, [&] {
      std::string v = volumes();
      EXPECT_NE(v.find("U00 RAID 5 drives 0,1,2 "), std::string::npos) << v;
      EXPECT_NE(v.find("state DEGRADED"), std::string::npos) << v;
      EXPECT_EQ(run("check 0:0:0:0 0 2048 9"), "check ok 2048 blocks\n");
      EXPECT_EQ(run("check 0:0:0:0 64464 1072 10"), "check ok 1072 blocks\n");
      std::string drives = run("drives");
      EXPECT_NE(drives.find("D000 present member"), std::string::npos) << drives;
      EXPECT_NE(drives.find("D002 present member"), std::string::npos) << drives;
      EXPECT_EQ(drives.find("unassigned"), std::string::npos) << drives;
    });
  }
  // As over any degraded volume: accepting its state changes nothing, a
  // new volume over the members takes only their free space, and the
  // first one's data stay.
  life(o, [&] {
    run("accept 0");
    EXPECT_NE(volumes().find("state DEGRADED"), std::string::npos) << volumes();
    EXPECT_NE(run("create 1 0,2 8M").find("created U01"), std::string::npos);
    EXPECT_EQ(run("check 0:0:0:0 0 2048 9"), "check ok 2048 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 64464 1072 10"), "check ok 1072 blocks\n");
  });
}

}  // namespace
