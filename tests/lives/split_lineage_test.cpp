// A mirror whose members each went on alone in a life of their own: a
// life erased the volume on one member while the other was away, the next
// started with that member away and the other's older copy the only one
// (a SAS board numbers its drives by the bays filled, so a drive the
// configuration did not know then stood in the away member's number; the
// host accepted it as the replacement, it was rebuilt), and the host wrote
// there. Each life's update counter climbed
// on its own: the erased member's copy may have the higher one though the
// host's last writes are on the other lineage, or the other way round
// (the erased member then written alone in a later life), and both may
// call failed the one member they share. When both lineages are
// present the volume must not come up over either of them as if nothing
// were lost: it fails, saying why, until the host accepts it. A lineage
// present alone (the other away) is all the controller can know of, and
// serves its data.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct SplitRow {
  const char* name;
  int saves;             // settings saved in the written lineage's life (its counter climbs past the other's)
  bool then_pulled;      // that life then loses the first member it wrote to (D011, bay 4's drive)
  bool erased_again;     // a life of the erased member alone writes too, after that
  unsigned empty;        // the bays empty at the last start
  const char* shows;     // the volume's state then
  const char* copy_on;   // the drive whose copy the load names ("" when none)
  bool keeps_writes;     // the lineage the load chose (and the host accepts) is the written one
  const char* source;    // the chosen lineage's drive, pulled once the other lineage's member is rebuilt from it
};

class SplitLineage : public LivesTest, public testing::WithParamInterface<SplitRow> {};

TEST_P(SplitLineage, TwoLineagesOfAMirrorFailItInsteadOfServingTheOlder) {
  const SplitRow& r = GetParam();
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
  // Bay 2 empty: bay 3's drive is D010, bay 4's D011. The drive in the
  // away member's number is held as a wrong replacement; the host accepts
  // it, and it is rebuilt from bay 4's.
  zkhost::SimOptions away = o;
  away.machine.empty_ports = 1u << 2;
  life(away, [&] {
    ASSERT_TRUE(volumes_show("U01 RAID 1 drives 11,10 blocks 32768 strip 256 state WRONG_REPLACE", 10000))
        << volumes();
    ASSERT_NE(run("accept 1").find("accepted U01"), std::string::npos);
    ASSERT_TRUE(volumes_show("U01 RAID 1 drives 11,10 blocks 32768 strip 256 state OK", 10000)) << volumes();
    ASSERT_EQ(run("write 0:0:0:1 1111 241 9"), "wrote 241 blocks\n");
    for (int i = 0; i < r.saves; ++i) run(i % 2 ? "surface delay 0" : "surface delay 5");
    if (r.then_pulled) ASSERT_EQ(run("pull 11"), "ok\n");
  });
  if (r.erased_again) {
    zkhost::SimOptions alone = o;
    alone.machine.empty_ports = (1u << 1) | (1u << 3) | (1u << 4);
    life(alone, [&] {
      ASSERT_TRUE(volumes_show("state DEGRADED", 10000)) << volumes();
      ASSERT_EQ(run("write 0:0:0:1 3000 10 4"), "wrote 10 blocks\n");
    });
  }

  zkhost::SimOptions last = o;
  last.machine.empty_ports = r.empty;
  start(last);
  std::string v = volumes();
  EXPECT_NE(v.find(std::string("state ") + r.shows + " "), std::string::npos) << v;
  if (*r.copy_on) {
    EXPECT_TRUE(klog_has(std::string("load_config: U01 failed: the copy of the configuration on ") + r.copy_on));
    EXPECT_EQ(run("check 0:0:0:1 1111 241 9").rfind("error: ", 0), 0u);
    // The host takes the lineage the load chose: the volume serves it.
    ASSERT_NE(run("accept 1").find("accepted U01"), std::string::npos);
    EXPECT_EQ(volumes().find("FAILED"), std::string::npos) << volumes();
    if (r.keeps_writes)
      EXPECT_EQ(run("check 0:0:0:1 1111 241 9"), "check ok 241 blocks\n");
    else
      EXPECT_EQ(run("read 0:0:0:1 1111 1"), run("read 0:0:0:1 30000 1"));
    if (*r.source) {
      // The member of the other lineage was rebuilt, not taken as it stood.
      ASSERT_TRUE(volumes_show("state OK", 10000)) << volumes();
      ASSERT_EQ(run(std::string("pull ") + r.source), "ok\n");
      EXPECT_EQ(run("read 0:0:0:1 1111 1"), run("read 0:0:0:1 30000 1"));
    }
  } else {
    EXPECT_EQ(run("check 0:0:0:1 1111 241 9"), "check ok 241 blocks\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SplitLineage,
    testing::Values(
        // The erased member's copy has more saves.
        SplitRow{"erased_member_and_the_written_replacement", 0, false, false, (1u << 1) | (1u << 4), "FAILED", "D010", false, ""},
        SplitRow{"erased_member_and_the_written_first_member", 0, false, false, (1u << 1) | (1u << 3), "FAILED", "D010", false, "9"},
        // Both copies call failed the member that links them (bay 4's).
        SplitRow{"erased_member_and_the_replacement_left_alone", 0, true, false, (1u << 1) | (1u << 4), "FAILED", "D010",
            false, ""},
        // The written lineage's copy has more saves; the erased member was
        // written alone after it.
        SplitRow{"written_lineage_ahead_of_the_erased_member_written_later", 10, false, true, 1u << 1, "FAILED", "D009", true, ""},
        SplitRow{"written_lineage_alone", 0, false, false, 1u << 2, "OK", "", true, ""}),
    [](const testing::TestParamInfo<SplitRow>& i) { return std::string(i.param.name); });

}  // namespace
