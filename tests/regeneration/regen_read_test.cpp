// A drive read that failed, recovered from the unit's redundancy as the
// ERROR task asks for it: another copy of a mirror, the XOR of the rest of
// a parity group, and for RAID 5+1 the mirror in the other half first and
// then the XOR of the failed drive's own half.
#include "regeneration/regeneration_fixture.h"

namespace regentest {
namespace {

class RegenRead : public RegenerationTest {
 protected:
  // Writes data over the whole unit; then the failed read of `count` blocks
  // at drive block `block` of `drive` (whose drives in `down` fail every
  // command and are marked failed in the unit) through slot 3. Returns its
  // driver status; `got` and `want` are what it delivered and what the
  // drive holds.
  u8 regenerate(u8 drive, u64 block, u32 count, std::initializer_list<u8> down, std::vector<u8>* got,
                std::vector<u8>* want) {
    EXPECT_LE(write(0, static_cast<u32>(unit_.blocks_on_volume), 7), 2);  // 2 while degraded
    *want = media_->strip(drive, block, count);
    got->assign(static_cast<size_t>(count) * kBlock, 0xEE);
    for (u8 d : down) {
      fail_drive_io(d);
      unit_.unit_drive_state[d] = DRIVE_FAILED;
    }
    unit_.volume_state = VOL_STATE_DEGRADED;
    physical_request* failed = drive_read(drive, block, count, got->data());
    u8 flag = 0;
    as_task(TASK_ERROR, [&] { raid_api[unit_.fault_tolerance].regen_request(failed, kUnit, &unit_, &flag); });
    u8 status = failed->driver_status;
    free_physical_request(failed);
    heal_drive_io();
    return status;
  }
};

TEST_F(RegenRead, EveryRedundantLevelGivesBackTheLostData) {
  struct Case {
    const char* name;
    UnitLayout layout;
    u8 drive;
    u64 block;
    u32 count;
    std::initializer_list<u8> down;
  } cases[] = {
      {"raid1", {FT_RAID1, 4, 2, 64, 1, 0, 0, 0, 1024}, 1, 40, 32, {1}},
      {"nway_two_copies_down", {FT_NWAY, 3, 1, 64, 1, 0, 0, 0, 1024}, 0, 100, 16, {0, 1}},
      {"raid4", {FT_RAID4, 4, 3, 64, 1, 0, 0, 0, 1024}, 3, 64, 64, {3}},
      {"raid5_data_strip", {FT_RAID5, 5, 4, 64, 1, 0, 0, 0, 1024}, 2, 130, 20, {2}},
      {"raid5_two_groups", {FT_RAID5, 6, 2, 64, 2, 0, 0, 0, 1024}, 4, 8, 8, {4}},
      {"raid51_mirror", {FT_RAID51, 6, 2, 64, 1, 0, 0, 0, 1024}, 1, 70, 24, {1}},
      // Both copies of the strip lost: the XOR runs over the drive's own half.
      {"raid51_both_copies", {FT_RAID51, 6, 2, 64, 1, 0, 0, 0, 1024}, 4, 70, 24, {1, 4}},
      {"raid51_other_half_member_down", {FT_RAID51, 8, 3, 64, 1, 0, 0, 0, 1024}, 1, 200, 16, {1, 5, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.layout);
    std::vector<u8> got, want;
    EXPECT_EQ(regenerate(c.drive, c.block, c.count, c.down, &got, &want), 2);
    EXPECT_TRUE(got == want) << "the regenerated data differ from the drive's";
    EXPECT_FALSE(std::all_of(want.begin(), want.end(), [](u8 b) { return b == 0; }));
  }
}

TEST_F(RegenRead, WhatCannotBeRecoveredFails) {
  struct Case {
    const char* name;
    UnitLayout layout;
    u8 drive;
    std::initializer_list<u8> down;
  } cases[] = {
      {"raid0", {FT_RAID0, 3, 3, 64, 1, 0, 0, 0, 1024}, 1, {1}},
      {"raid1_both_copies", {FT_RAID1, 4, 2, 64, 1, 0, 0, 0, 1024}, 1, {1, 3}},
      {"raid5_two_members", {FT_RAID5, 4, 3, 64, 1, 0, 0, 0, 1024}, 0, {0, 2}},
      {"raid51_pair_and_a_half_member", {FT_RAID51, 6, 2, 64, 1, 0, 0, 0, 1024}, 0, {0, 3, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.layout);
    std::vector<u8> got, want;
    EXPECT_EQ(regenerate(c.drive, 16, 8, c.down, &got, &want), 4);
  }
}

TEST_F(RegenRead, TheRecoveryReadAreaBoundsAParityRegeneration) {
  // 128 blocks on a group of nine need 8 x 128 = 1024 blocks of read area.
  use({FT_RAID5, 9, 8, 128, 1, 0, 0, 0, 1024});
  u32 size = recovery_read_buffer_size;
  recovery_read_buffer_size = 1023;
  std::vector<u8> got, want;
  EXPECT_EQ(regenerate(3, 0, 128, {3}, &got, &want), 4);
  EXPECT_TRUE(kernel().klog().contains("RRP: Insufficient recovery buffer size for RAID 5 regen! (1024 > 1023)"));
  recovery_read_buffer_size = 1024;
  EXPECT_EQ(regenerate(3, 0, 128, {3}, &got, &want), 2);
  EXPECT_TRUE(got == want);
  recovery_read_buffer_size = size;
}

TEST_F(RegenRead, AFailedWriteCountsAsDoneOnlyOnADriveOutOfTheUnit) {
  use({FT_RAID1, 2, 1, 64, 1, 0, 0, 0, 1024});
  std::vector<u8> data(8 * kBlock, 1);
  physical_request* w = drive_read(0, 0, 8, data.data());
  build_cdb(0x2A, w, 0, 8, 0);
  u8 flag = 0;
  unit_.unit_drive_state[0] = DRIVE_FAILED;
  unit_.volume_state = VOL_STATE_DEGRADED;
  EXPECT_EQ(raid_api[FT_RAID1].regen_request(w, kUnit, &unit_, &flag), 2u);
  EXPECT_EQ(flag, 0);
  unit_.unit_drive_state[0] = DRIVE_OK;
  EXPECT_EQ(raid_api[FT_RAID1].regen_request(w, kUnit, &unit_, &flag), 4u);
  EXPECT_EQ(flag, 1) << "the drive still in the unit must be failed by the caller";
  free_physical_request(w);
}

TEST_F(RegenRead, SectorRecoveryRefusesBlocksOutsideTheUnit) {
  use({FT_RAID5, 4, 3, 64, 1, 0, 0, 128, 1024});
  for (u8 ft : {u8{FT_RAID0}, u8{FT_RAID1}, u8{FT_RAID5}}) {
    SCOPED_TRACE(int(ft));
    EXPECT_EQ(raid_api[ft].regen_sector(1, 100, 0, &unit_), 4);
    EXPECT_EQ(raid_api[ft].regen_sector(1, 128 + 1024, 0, &unit_), 4);
  }
}

}  // namespace
}  // namespace regentest
