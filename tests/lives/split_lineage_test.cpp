// A mirror whose members each went on alone in a life of their own: a
// life erased the volume on one member while the other was away, the next
// started with that member away and the other's older copy the only one
// (a SAS board numbers its drives by the bays filled, so a blank drive
// then stood in the away member's number, was taken as its replacement and
// rebuilt), and the host wrote there. Each life's update counter climbed
// on its own: the erased member's copy has the higher one, though the
// host's last writes are on the other lineage. When both lineages are
// present the volume must not come up over either of them as if nothing
// were lost: it fails, saying why, until the host accepts it. A lineage
// present alone (the other away) is all the controller can know of, and
// serves its data.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct Row {
  const char* name;
  unsigned empty;        // the bays empty at the last start
  const char* shows;     // the volume's state then
  const char* copy_on;   // the drive whose copy the load names ("" when none)
};

class SplitLineage : public LivesTest, public testing::WithParamInterface<Row> {};

TEST_P(SplitLineage, TwoLineagesOfAMirrorFailItInsteadOfServingTheOlder) {
  const Row& r = GetParam();
  zkhost::SimOptions o = machine(5, false, "sas");
  // U01 on bays 4 and 2; bay 3's drive leaves the configuration.
  life(o, [&] {
    ASSERT_NE(run("create 4 8,12,11,9,10 24M 128").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 1 12,10 16M 256").find("created U01"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("pull 11"), "ok\n");
    ASSERT_NE(run("delete 0").find("deleted U00"), std::string::npos);
  });
  // Bay 4's drive (D012) leaves; U01 is erased on bay 2's alone.
  life(o, [&] {
    ASSERT_EQ(run("pull 12"), "ok\n");
    std::string erase = run("erase volume 1");
    ASSERT_NE(erase.find("Erase queued, logical drive U01"), std::string::npos) << erase;
    ASSERT_TRUE(volumes_show("state DEGRADED", 10000)) << volumes();
  });
  // Bay 2 empty: bay 3's drive is D010, bay 4's D011.
  zkhost::SimOptions away = o;
  away.machine.empty_ports = 1u << 2;
  life(away, [&] {
    ASSERT_TRUE(volumes_show("U01 RAID 1 drives 11,10 blocks 32768 strip 256 state OK", 10000)) << volumes();
    ASSERT_EQ(run("write 0:0:0:1 1111 241 9"), "wrote 241 blocks\n");
  });

  zkhost::SimOptions last = o;
  last.machine.empty_ports = r.empty;
  start(last);
  std::string v = volumes();
  EXPECT_NE(v.find(std::string("state ") + r.shows + " "), std::string::npos) << v;
  if (*r.copy_on) {
    EXPECT_TRUE(klog_has(std::string("load_config: U01 failed: the copy of the configuration on ") + r.copy_on));
    EXPECT_EQ(run("check 0:0:0:1 1111 241 9").rfind("error: ", 0), 0u);
    // The host takes the erased lineage: the volume serves it, and the
    // member of the other lineage is never taken as it stands.
    ASSERT_NE(run("accept 1").find("accepted U01"), std::string::npos);
    EXPECT_EQ(volumes().find("FAILED"), std::string::npos) << volumes();
    EXPECT_EQ(run("read 0:0:0:1 1111 1"), run("read 0:0:0:1 30000 1"));
  } else {
    EXPECT_EQ(run("check 0:0:0:1 1111 241 9"), "check ok 241 blocks\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SplitLineage,
    testing::Values(Row{"erased_member_and_the_written_replacement", (1u << 1) | (1u << 4), "FAILED", "D010"},
                    Row{"erased_member_and_the_written_first_member", (1u << 1) | (1u << 3), "FAILED", "D010"},
                    Row{"written_lineage_alone", 1u << 2, "OK", ""}),
    [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
