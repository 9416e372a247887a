// The host's resume after a pause with hot-plug events off, on a board
// that numbers its drives in the order it finds them: the rescan finds the
// drives afresh, each at the number it had, a member pulled meanwhile
// leaves its unit degraded, the next drive's blocks are never taken for the
// member's, and the record of the number no drive holds reads as
// undiscovered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/drive_params.h"
#include "machine/machine.h"
#include "media/medium.h"
#include "rebuild/rebuild_fixture.h"

namespace {

class ResumeRescan : public rebuildtest::RebuildTest {};

TEST_F(ResumeRescan, APulledMemberLeavesItsUnitDegradedWhateverDrivesTakeItsNumber) {
  zkhost::SimOptions o = zktest::memory_machine("sas", false, zkplat::Clock::kJump);
  o.machine.drives = 3;
  o.machine.drive_size = 48ull << 20;
  start(o);
  // The disks of ports 0 to 2 are D008 to D010; U00 mirrors the first two.
  make("1", "8,9", 128, "4M");
  ASSERT_NE(unit_, nullptr);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  write_whole(5);
  zksim::Medium* third = sim().machine().medium_on_port(2);
  ASSERT_NE(third, nullptr);
  const uint64_t area = unit_->drive_offset, blocks = unit_->blocks_per_drive;
  std::vector<uint8_t> before(blocks * 512), after(blocks * 512);
  third->read(area, blocks, before.data());

  ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
  ASSERT_EQ(run("pull 9"), "ok\n");
  ASSERT_EQ(run("background resume"), "background resumed\n");
  EXPECT_TRUE(klog_has("Fail device: D009 PR=0x00000000 - reason code 0x14")) << run("drives");
  EXPECT_EQ(unit_->volume_state, VOL_STATE_DEGRADED) << run("volumes");
  EXPECT_FALSE(drive_present(9)) << "no drive holds D009 now";
  EXPECT_EQ(drive_record(9)->inquiry_data[0], INQUIRY_NO_DEVICE);
  EXPECT_EQ(drive_record(9)->qdepth_limit, 0xFFFF);
  EXPECT_TRUE(drive_present(10)) << "the drive of port 2 is still D010";

  // The host's data stays whole, and what it writes now lands on D008
  // only: the drive of port 2 keeps its own blocks.
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
  write_whole(6);
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
  third->read(area, blocks, after.data());
  EXPECT_TRUE(before == after) << "the unit wrote to the drive of port 2";
}

}  // namespace
