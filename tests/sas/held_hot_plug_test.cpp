// A member pulled from the SAS board, whose drives are numbered in the
// order they are found: while the host holds hot-plug events off, the
// resume's rescan finds the other drives again at their own positions, so
// only the pulled member fails and its volume goes on degraded with its
// data; the next starts find the drives after it one lower, and the load
// follows them there while the drive is out, and follows the drive itself
// when it is back.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

class SasHeldHotPlug : public LivesTest {
 protected:
  // The `drives` line of the drive with this serial number, or "".
  std::string line_of(const std::string& serial) {
    std::string all = run("drives");
    size_t at = all.find("serial \"" + serial + "\"");
    if (at == std::string::npos) return "";
    size_t begin = all.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return all.substr(begin, all.find('\n', at) - begin);
  }
  std::string serial_at(int d) {
    std::string all = run("drives");
    char head[8];
    snprintf(head, sizeof head, "D%03d ", d);
    size_t at = all.find(head);
    if (at == std::string::npos) return "";
    at = all.find("serial \"", at) + 8;
    return all.substr(at, all.find('"', at) - at);
  }
  // The volume is degraded, the two untouched members are members under
  // their own serial numbers, and the data read back.
  void degraded_with_its_data(const std::string& first, const std::string& third) {
    std::string v = volumes();
    EXPECT_NE(v.find("state DEGRADED"), std::string::npos) << v;
    EXPECT_NE(line_of(first).find("present member"), std::string::npos) << run("drives");
    EXPECT_NE(line_of(third).find("present member"), std::string::npos) << run("drives");
    EXPECT_EQ(run("check 0:0:0:0 0 1024 3"), "check ok 1024 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 64512 1024 4"), "check ok 1024 blocks\n");
  }
};

// The member leaves while the host holds hot-plug events off, or while
// they are on; either way the next starts number the drives after it one
// lower, and the volume follows its drives there.
TEST_F(SasHeldHotPlug, APulledMemberFailsAloneAndTheVolumeKeepsItsData) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "hot-plug events held" : "hot-plug events on");
    zktest::TempDir dir{"../dev/shm/zknrd-sas-held"};
    zkhost::SimOptions o = machine(5, false, "sas");
    o.machine.data_dir = dir.path();
    std::string first, second, third;
    life(o, [&] {
      ASSERT_NE(run("create 5 8,9,10 32M").find("created U00"), std::string::npos) << run("drives");
      ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
      ASSERT_EQ(run("write 0:0:0:0 0 1024 3"), "wrote 1024 blocks\n");
      ASSERT_EQ(run("write 0:0:0:0 64512 1024 4"), "wrote 1024 blocks\n");
      first = serial_at(8);
      second = serial_at(9);
      third = serial_at(10);
      ASSERT_FALSE(first.empty() || second.empty() || third.empty()) << run("drives");
      if (held) {
        ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
      }
      ASSERT_EQ(run("pull 9"), "ok\n");
      if (held) {
        ASSERT_EQ(run("background resume"), "background resumed\n");
      }
      ASSERT_EQ(run("sleep 5"), "ok\n");
      EXPECT_EQ(line_of(second).find("present"), std::string::npos) << line_of(second);
      EXPECT_NE(run("drives").find("D009 absent member"), std::string::npos) << run("drives");
      degraded_with_its_data(first, third);
    });
    // A start without the drive; once, the load finds what that start
    // saved, and then the drive back.
    o.machine.empty_ports = 1u << 1;
    life(o, [&] { degraded_with_its_data(first, third); });
    if (!held) continue;
    life(o, [&] { degraded_with_its_data(first, third); });
    o.machine.empty_ports = 0;
    // The drive back: it is found by its serial number wherever it is
    // now numbered, and rebuilt.
    life(o, [&] {
      EXPECT_TRUE(volumes_show("state OK")) << volumes();
      EXPECT_NE(line_of(second).find("present member"), std::string::npos) << run("drives");
      EXPECT_EQ(run("check 0:0:0:0 0 1024 3"), "check ok 1024 blocks\n");
      EXPECT_EQ(run("check 0:0:0:0 64512 1024 4"), "check ok 1024 blocks\n");
    });
  }
}

// While the events are held the adapter goes on with its topology
// changes: a member pulled, and a free drive moved into the member's bay.
// The rescan finds the moved drive under its own number, and it serves a
// new volume.
TEST_F(SasHeldHotPlug, ADriveMovedToAnotherBayKeepsItsNumberAndServes) {
  life(machine(5, false, "sas"), [&] {
    ASSERT_NE(run("create 5 8,9,10 32M").find("created U00"), std::string::npos) << run("drives");
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 1024 3"), "wrote 1024 blocks\n");
    ASSERT_EQ(run("write 0:0:0:0 64512 1024 4"), "wrote 1024 blocks\n");
    const std::string first = serial_at(8), third = serial_at(10), moved = serial_at(12);
    ASSERT_FALSE(moved.empty()) << run("drives");
    ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
    ASSERT_EQ(run("pull 9"), "ok\n");
    ASSERT_EQ(run("pull 12"), "ok\n");
    ASSERT_EQ(run("insert 9 12"), "ok\n");
    ASSERT_EQ(run("background resume"), "background resumed\n");
    ASSERT_EQ(run("sleep 5"), "ok\n");
    EXPECT_NE(line_of(moved).find("D012 present unassigned"), std::string::npos) << run("drives");
    degraded_with_its_data(first, third);
    ASSERT_NE(run("create 1 11,12 8M").find("created U01"), std::string::npos) << run("drives");
    EXPECT_EQ(run("write 0:0:0:1 0 256 5"), "wrote 256 blocks\n");
    EXPECT_EQ(run("check 0:0:0:1 0 256 5"), "check ok 256 blocks\n");
  });
}

}  // namespace
