// The moment a rebuild ends: once its last stripe is on the spare, the
// spare is a full member, even while the end's own drive commands (the
// spare's cache set back, slowed here by the drive's latency) are still
// out. A second member that fails then leaves the volume degraded with its
// data.
#include <gtest/gtest.h>

#include <string>

#include "rebuild/rebuild_fixture.h"
#include "ris/vol_state.h"

namespace {

class RebuildEnd : public rebuildtest::RebuildTest {};

TEST_F(RebuildEnd, ASecondFailureJustAfterTheEndLeavesTheVolumeDegraded) {
  start(zktest::volume_machine(5, 48ull << 20, zkplat::Clock::kJump));
  make("5", "0,1,2,3", 128, "8M");
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  write_whole(11);
  ASSERT_EQ(run("spare 0 4"), "spares of U00 set\n");
  ASSERT_EQ(run("latency 4 100"), "ok\n");
  run("fail 0");
  // Caught in steps of 10 ms: the end's commands to the spare take twice
  // its latency.
  ASSERT_TRUE(wait_for("Ending rebuild U00 D004 status=0x0"));
  ASSERT_EQ(run("fail 1"), "failed D001\n");
  std::string v = run("volumes");
  EXPECT_NE(v.find("state DEGRADED"), std::string::npos) << v;
  EXPECT_EQ(unit_->volume_state, VOL_STATE_DEGRADED);
  EXPECT_EQ(unit_->unit_drive_state[4], 0) << "the spare is a member";
  ASSERT_EQ(run("latency 4 0"), "ok\n");
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

}  // namespace
