// A blank drive put in while the controller runs is the port's drive from
// then on, in the next life too: the volume rebuilt onto it comes back
// with its data, and the rebuilt member no longer shows why the drive it
// replaced left.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

class Replacement : public LivesTest {
 protected:
  std::string drive_line(int d) {
    std::string all = run("drives");
    char head[8];
    snprintf(head, sizeof head, "D%03d ", d);
    size_t at = all.find(head);
    return at == std::string::npos ? "" : all.substr(at, all.find('\n', at) - at);
  }
};

TEST_F(Replacement, ADriveInsertedWhileRunningIsStillTheMemberAfterARestart) {
  zkhost::SimOptions o = machine(3, false);
  std::string serial;
  life(o, [&] {
    ASSERT_NE(run("create 5 0,1,2 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
    ASSERT_EQ(run("pull 2"), "ok\n");
    ASSERT_TRUE(volumes_show("state DEGRADED")) << volumes();
    ASSERT_EQ(run("insert 2 blank"), "ok\n");
    ASSERT_TRUE(volumes_show("state OK")) << volumes();
    std::string d2 = drive_line(2);
    EXPECT_NE(d2.find("D002 present member"), std::string::npos) << d2;
    EXPECT_EQ(d2.find("failure"), std::string::npos) << d2;
    serial = d2.substr(d2.find("serial"), 28);
    // The replacement now carries the data D001 held.
    ASSERT_EQ(run("fail 1"), "failed D001\n");
    EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
  });
  start(o);
  std::string d2 = drive_line(2);
  EXPECT_NE(d2.find("D002 present member"), std::string::npos) << d2;
  EXPECT_NE(d2.find(serial), std::string::npos) << d2;
  EXPECT_EQ(d2.find("failure"), std::string::npos) << d2;
  EXPECT_EQ(volumes().find("FAILED"), std::string::npos) << volumes();
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
}

}  // namespace
