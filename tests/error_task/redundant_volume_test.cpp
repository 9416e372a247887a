// Redundant volumes on a booted machine after one member is lost: a drive
// failed through the controller command, and a medium that stops reading a
// block (the drive model's own media faults). The host keeps reading what it
// wrote, and the drives' media show what the controller rebuilt.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "media/medium.h"
#include "cli/uart.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "support/eventually.h"
#include "support/volume_system.h"

namespace {

constexpr uint32_t kBlock = zktest::kVolumeBlock;

struct LevelCase {
  const char* name;
  const char* level;
  const char* drives;
  uint8_t lost;  // the member lost
};

class RedundantVolume : public zktest::VolumeSystemTest {
 protected:
  void SetUp() override {
    start();
    raidstack_sob_logging = 1;  // console lines reach the kernel log
  }
  void make(const std::string& level, const std::string& drives) { VolumeSystemTest::make(level, drives, 64, "8M"); }

  bool write(uint64_t lba, uint32_t blocks, uint32_t seed) { return volume_.write(lba, blocks, seed); }
  bool reads_back(uint64_t lba, uint64_t blocks) { return volume_.reads_back(lba, blocks); }
  zksim::Medium* medium(uint8_t drive) { return volume_.medium(drive); }
  std::vector<uint8_t> media(uint8_t drive, uint64_t block, uint32_t blocks) {
    return volume_.media(drive, block, blocks);
  }
  bool unit_state_is(u8 state) {
    return zktest::eventually(kernel(), [&] { return unit_->volume_state == state; });
  }
  bool drive_failed(uint8_t drive) {
    std::string line = "Fail device: D00" + std::to_string(drive);
    return zktest::eventually(kernel(), [&] { return klog_has(line); });
  }
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LosesAMember : public RedundantVolume, public ::testing::WithParamInterface<LevelCase> {};

// One member failed by the host: the unit is degraded, what was written
// before reads back from the others alone (the failed drive's medium is
// scribbled over to show nothing comes from it), and writes made while
// degraded read back too.
TEST_P(LosesAMember, FailedMemberLeavesTheDataReadable) {
  const LevelCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make(c.level, c.drives));
  const uint64_t size = unit_->blocks_on_volume;
  ASSERT_TRUE(write(0, 1000, 1));
  ASSERT_TRUE(write(size / 2, 700, 2));
  ASSERT_TRUE(write(size - 300, 300, 3));

  EXPECT_EQ(run("fail " + std::to_string(c.lost)), "failed D00" + std::to_string(c.lost) + "\n");
  ASSERT_TRUE(unit_state_is(VOL_STATE_DEGRADED)) << unsigned(unit_->volume_state);
  volume_.scribble(c.lost, unit_->drive_offset, static_cast<uint32_t>(unit_->blocks_per_drive));

  EXPECT_TRUE(reads_back(0, 1000));
  EXPECT_TRUE(reads_back(size / 2, 700));
  EXPECT_TRUE(reads_back(size - 300, 300));

  // Writes while degraded: over old data, across strips, and fresh ranges.
  ASSERT_TRUE(write(100, 400, 4));
  ASSERT_TRUE(write(3000, 129, 5));
  EXPECT_TRUE(reads_back(0, 1000));
  EXPECT_TRUE(reads_back(3000, 129));
  EXPECT_EQ(unit_->volume_state, VOL_STATE_DEGRADED);

  // A mirror's surviving copy holds the data itself.
  if (unit_->fault_tolerance == FT_RAID1) {
    uint8_t other = c.lost == unit_->drive_list[0] ? unit_->drive_list[1] : unit_->drive_list[0];
    EXPECT_EQ(media(other, unit_->drive_offset, 1000),
              std::vector<uint8_t>(volume_.image().begin(), volume_.image().begin() + 1000 * kBlock));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LosesAMember,
                         ::testing::Values(LevelCase{"raid1", "1", "0,1", 1}, LevelCase{"raid5", "5", "0,1,2", 1},
                                           LevelCase{"raid51", "5+1", "0,1,2,3,4,5", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block a member cannot read is rebuilt from the others for the host and
// written back to the member, which stays in the unit.
TEST_F(RedundantVolume, AnUnreadableBlockIsRebuiltForTheHostAndWrittenBack) {
  make("5", "0,1,2");
  ASSERT_TRUE(write(0, 512, 7));
  const uint64_t bad = unit_->drive_offset + 5;
  const auto good = media(1, bad, 1);
  volume_.scribble(1, bad, 1);
  medium(1)->inject(bad, 1, zksim::Medium::Fault::ReadError);

  EXPECT_TRUE(reads_back(0, 512));
  EXPECT_EQ(unit_->volume_state, VOL_STATE_OK);
  EXPECT_FALSE(klog_has("Fail device: D001"));
  medium(1)->clear_faults();
  EXPECT_EQ(media(1, bad, 1), good) << "the rebuilt block is written back";
  EXPECT_TRUE(klog_has("D001 Op=28 PLErr=00 IopErr=04 S=01 KCQ=3:11:00"));
  EXPECT_TRUE(reads_back(0, 512));
}

// A member that can neither read nor write the block is failed for it; the
// host read still gets its data, once, and the unit goes on degraded.
TEST_F(RedundantVolume, AMemberThatCannotTakeTheRebuiltBlockIsFailed) {
  make("5", "0,1,2");
  ASSERT_TRUE(write(0, 512, 8));
  const uint64_t bad = unit_->drive_offset + 5;
  medium(1)->inject(bad, 1, zksim::Medium::Fault::Both);

  EXPECT_TRUE(reads_back(0, 512));
  EXPECT_TRUE(drive_failed(1));
  EXPECT_TRUE(klog_has("reason code 0x5"));
  EXPECT_TRUE(klog_has("D001 Op=2a PLErr=00 IopErr=04 S=01 KCQ=3:"));
  EXPECT_TRUE(unit_state_is(VOL_STATE_DEGRADED));
  EXPECT_TRUE(reads_back(0, 512));
}

// The same block unreadable on two members of a RAID 5 row cannot be
// rebuilt: the host read fails with a medium error, once, and the block is
// marked unreadable on the member for good, with the console's lines.
TEST_F(RedundantVolume, ABlockThatCannotBeRebuiltIsMarkedBad) {
  make("5", "0,1,2");
  ASSERT_TRUE(write(0, 512, 9));
  const uint64_t bad = unit_->drive_offset + 5;
  medium(1)->inject(bad, 1, zksim::Medium::Fault::ReadError);
  medium(2)->inject(bad, 1, zksim::Medium::Fault::ReadError);

  auto r = volume_.send(zktest::HostVolume::cdb(false, 0, 256), {}, 256);
  EXPECT_TRUE(r.completed);
  EXPECT_NE(r.result, 0);
  char line[96];
  snprintf(line, sizeof line, "bad_block=0x%llX", static_cast<unsigned long long>(bad));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("mark_bad_p: Drive=D00") && klog_has(line); }));
  EXPECT_TRUE(klog_has("FAILED: pblock regen request D00"));
  EXPECT_EQ(unit_->volume_state, VOL_STATE_OK);
}

}  // namespace
