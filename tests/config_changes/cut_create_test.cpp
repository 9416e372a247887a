// A power cut in the middle of a create's configuration save, while one of
// the new volume's drives is slow to take its copy: the next start has the
// new volume whole or not at all, and the volume that was there before keeps
// its data and stays OK. A departure (docs/ARCHITECTURE.md, "The
// configuration image"): the new volume came back FAILED, its member that
// missed the copy taken for a replaced drive.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct CutCreate {
  const char* name;
  const char* board;
  bool cache;
  const char* old_volume;  // life 1
  const char* slow;        // the new volume's drive whose commands take 100 ms more
  const char* create;      // the create the cut lands in
  const char* new_volume;  // what `volumes` shows of it when it is there
};

class CutCreates : public LivesTest, public testing::WithParamInterface<CutCreate> {};

TEST_P(CutCreates, LeaveTheNewVolumeWholeOrAbsentAndTheOtherOk) {
  const CutCreate& p = GetParam();
  zkhost::SimOptions o = machine(5, p.cache, p.board);
  o.machine.drive_speed = std::nullopt;
  life(o, [&] {
    ASSERT_NE(run(p.old_volume).find("created U00"), std::string::npos);
    run("surface delay 0");
    ASSERT_EQ(run("write 0:0:0:0 0 64 5"), "wrote 64 blocks\n");
  });
  // Moments inside the save's write to the slow drive.
  for (const char* moment : {"at 470 0", "at 510 0"}) {
    SCOPED_TRACE(moment);
    life_cut_at(
        o, [&] { return says(std::string("latency ") + p.slow + " 100", "ok"); }, moment,
        [&] {
          run(p.create);
          run("sleep 5");
        });
    start(o);
    std::string v = volumes();
    EXPECT_NE(v.find("U00 "), std::string::npos) << v;
    EXPECT_EQ(v.find("FAILED"), std::string::npos) << v;
    if (v.find("U01 ") != std::string::npos) EXPECT_NE(v.find(p.new_volume), std::string::npos) << v;
    EXPECT_EQ(run("check 0:0:0:0 0 64 5"), "check ok 64 blocks\n");
    if (v.find("U01 ") != std::string::npos) EXPECT_NE(run("delete 1").find("deleted U01"), std::string::npos);
    EXPECT_EQ(sim().shutdown(std::cerr), 0);
    sim_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, CutCreates,
    testing::Values(CutCreate{"AhciRaid0", "ahci", false, "create 1 0,1 16M", "3", "create 0 2,3 8M",
                              "U01 RAID 0 drives 2,3 blocks 16384 strip 128 state OK"},
                    CutCreate{"SasCachedRaid0", "sas", true, "create 1 8,9 16M", "11", "create 0 10,11 8M",
                              "U01 RAID 0 drives 10,11 blocks 16384 strip 128 state OK"}),
    [](const testing::TestParamInfo<CutCreate>& i) { return std::string(i.param.name); });

}  // namespace
