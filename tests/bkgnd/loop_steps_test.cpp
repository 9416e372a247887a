// Housekeeping steps of the background task as the drives and the host see
// them: a spare no unit uses is spun down once it has been idle a while and
// spun up again when a member fails onto it, while members and a drive that
// is nobody's spare keep spinning; the write-cache toggle test turns one
// drive's write cache the other way at each battery step, drive after drive;
// an LED update left to the task (the end of a blink) is made for every
// drive.
#include <gtest/gtest.h>

#include <string>

#include "core/drive_params.h"
#include "machine/machine.h"
#include "rebuild/rebuild_fixture.h"
#include "ris/ris_services.h"
#include "sas/sas_target.h"

namespace {

class LoopSteps : public rebuildtest::RebuildTest {
 protected:
  void start_with_mirror(int drives) {
    start(zktest::volume_machine(drives, 48ull << 20, zkplat::Clock::kJump));
    make("1", "0,1", 128, "4M");
    ASSERT_NE(unit_, nullptr);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  }
  static u8 spun_down(u32 d) { return __atomic_load_n(&drive_record(d)->isDriveSpunDown, __ATOMIC_SEQ_CST); }
};

TEST_F(LoopSteps, AnIdleSpareIsSpunDownAndSpunUpWhenAMemberFailsOntoIt) {
  ASSERT_NO_FATAL_FAILURE(start_with_mirror(4));
  write_whole(3);
  ASSERT_EQ(run("spare 0 2"), "spares of U00 set\n");
  // The check runs every 57 s and wants 57 s without a command.
  ASSERT_EQ(run("skip 120"), "ok\n");
  EXPECT_EQ(spun_down(2), 1) << "the spare was not spun down";
  for (int d : {0, 1, 3}) EXPECT_EQ(spun_down(d), 0) << "D" << d;

  ASSERT_EQ(run("fail 1"), "failed D001\n");
  ASSERT_TRUE(zktest::eventually(
      kernel(),
      [&] { return unit_->spare_map[1] == 2 && unit_->volume_state == VOL_STATE_OK; }, 600 * 1000))
      << run("volumes");
  EXPECT_EQ(spun_down(2), 0);
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

// The drives whose write cache the controller may change: SAS drives of
// the maker's own.
TEST_F(LoopSteps, TheWriteCacheToggleTestTurnsOneDriveAtEachBatteryStep) {
  zkhost::SimOptions o = zktest::memory_machine("sas", false, zkplat::Clock::kJump);
  o.machine.drives = 3;
  o.machine.drive_size = 48ull << 20;
  start(o);
  // The three disks are D008 to D010.
  make("1", "8,9", 128, "8M");
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  zksim::SasDisk* disks[3];
  bool was[3];
  for (int d = 0; d < 3; ++d) {
    disks[d] = dynamic_cast<zksim::SasDisk*>(sim().machine().sas_target(d).get());
    ASSERT_NE(disks[d], nullptr);
    was[d] = disks[d]->write_cache();
  }
  auto turned = [&](int d) { return disks[d]->write_cache() != was[d]; };
  ASSERT_EQ(run("diags 0x200000"), "ok\n");
  // The drive after the one turned last (none yet: drive 0), then on in
  // turn, wrapping past the drives that are not there.
  for (int d : {0, 1, 2, 0}) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(zktest::eventually_held(kernel(), [&] { return turned(d); }, 60 * 1000));
    for (int other = 0; other < 3; ++other) {
      if (other == d) continue;
      EXPECT_FALSE(turned(other)) << "D" << other << " turned with it";
    }
    was[d] = !was[d];
  }
  ASSERT_EQ(run("diags 0"), "ok\n");
  ASSERT_EQ(run("skip 30"), "ok\n");
  for (int d = 0; d < 3; ++d) EXPECT_FALSE(turned(d)) << "D" << d << " turned with the test off";
}

TEST_F(LoopSteps, TheEndOfABlinkUpdatesEveryDrivesLeds) {
  start(zktest::volume_machine(3, 48ull << 20, zkplat::Clock::kJump));
  auto located = [](u32 d) { return (drive_params[d].DriveFault_LocateLedState & 0x100) != 0; };
  {
    // Holding the machine: the blink's 20 s cannot pass before the look.
    zkplat::KernelEntry in;
    ASSERT_EQ(run("blink 0,2 20"), "blinking\n");
    EXPECT_TRUE(located(0) && located(2) && !located(1));
  }
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return !located(0) && !located(2); }))
      << "the update left to the background task was never made";
  EXPECT_EQ(__atomic_load_n(&led_update_needed, __ATOMIC_SEQ_CST), 0);
  ASSERT_EQ(run("skip 10"), "ok\n");
  EXPECT_EQ(__atomic_load_n(&led_update_needed, __ATOMIC_SEQ_CST), 0) << "made once, not on every pass";
}

}  // namespace
