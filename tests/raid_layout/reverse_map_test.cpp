// Reverse lookups from drive blocks to logical blocks, stripe rows, mirror
// partners, redundancy of members, and the n-way zones.
#include <gtest/gtest.h>

#include <cstring>

#include "raid/level_operations.h"
#include "raid/raid_api.h"
#include "resource/physical_request.h"
#include "unit_fixture.h"

namespace {

using namespace layouttest;

struct ReverseCase {
  const char* what;
  UnitSpec unit;
  u32 position;
  u64 block;
  u64 logical;
};

// RAID 0 of 4 drives with 128-block strips: a row holds 512 logical blocks.
const ReverseCase kReverse[] = {
    {"first block of the volume", {FT_RAID0, 4, 4}, 0, 0, 0},
    {"last block of the first strip", {FT_RAID0, 4, 4}, 0, 127, 127},
    {"first strip of row 1", {FT_RAID0, 4, 4}, 0, 128, 512},
    {"inside the last strip of row 1", {FT_RAID0, 4, 4}, 3, 232, 1000},
    {"last block of row 1", {FT_RAID0, 4, 4}, 3, 255, 1023},
    {"last block of a 4-row volume", {FT_RAID0, 4, 4}, 3, 511, 2047},
    // The offset of a unit need not be a multiple of its strip.
    {"offset 100", {FT_RAID0, 4, 4, 0, 0, 128, 1, 100}, 3, 332, 1000},
    {"offset 100, first block", {FT_RAID0, 4, 4, 0, 0, 128, 1, 100}, 0, 100, 0},
    // RAID 1+0 of 6 drives: position 4 is the copy of data position 1.
    {"raid10 copy position", {FT_RAID1, 6, 3}, 4, 133, 517},
    {"raid10 primary position", {FT_RAID1, 6, 3}, 1, 133, 517},
    // A two-drive RAID 1: drive block = logical block.
    {"raid1 of two", {FT_RAID1, 2, 1, 0, 0, 128}, 1, 9999, 9999},
};

TEST(ReverseLookup, DriveBlockToLogicalBlock) {
  for (const ReverseCase& c : kReverse) {
    logical_data u = make_unit(c.unit);
    u64 logical = ~0ull;
    s32 rc = c.unit.ft == FT_RAID0 ? pba_to_lba_raid0(&u, c.position, c.block, &logical)
                                   : raid1_pba_to_lba(&u, c.position, c.block, &logical);
    EXPECT_EQ(rc, 0) << c.what;
    EXPECT_EQ(logical, c.logical) << c.what;
  }
  logical_data u = make_unit({FT_RAID0, 4, 4, 0, 0, 128, 1, 100});
  u64 logical = 0;
  EXPECT_LT(pba_to_lba_raid0(&u, 0, 99, &logical), 0);  // below the unit
}

TEST(ReverseLookup, StripeRowsOverParityGroups) {
  // RAID 50: two groups of 3, 64-block strips, 2 data strips a row: a row
  // of every group together holds 256 logical blocks.
  logical_data u = make_unit({FT_RAID5, 6, 2, 0, 0, 64, 2, 1000});
  EXPECT_EQ(map_physical_block_to_stripe_logical_block(1000, &u), 0u);
  EXPECT_EQ(map_physical_block_to_stripe_logical_block(1063, &u), 0u);
  EXPECT_EQ(map_physical_block_to_stripe_logical_block(1064, &u), 256u);
  EXPECT_EQ(map_physical_block_to_stripe_logical_block(999, &u), LAYOUT_NO_BLOCK);
  EXPECT_EQ(map_stripe_logical_block_to_physical_block(255, &u), 1000u);
  EXPECT_EQ(map_stripe_logical_block_to_physical_block(500, &u), 1064u);
  EXPECT_EQ(map_stripe_logical_block_to_physical_block(512, &u), 1128u);
}

TEST(Mirrors, PartnersOfTwoCopiesAndOfNWayUnits) {
  logical_data two = make_unit({FT_RAID1, 6, 3});
  set_list(two, {7, 3, 9, 4, 8, 5});
  EXPECT_EQ(drive_to_mirror_without_spare(3, &two), 8);  // positions 1 and 4
  EXPECT_EQ(drive_to_mirror_without_spare(4, &two), 7);  // positions 3 and 0
  EXPECT_EQ(drive_to_mirror_without_spare(8, &two), 3);
  EXPECT_EQ(drive_to_mirror_without_spare(1, &two), LAYOUT_NO_DRIVE);
  EXPECT_EQ(drive_idx_to_mirror_without_spare(5, &two), 9);
  two.spare_map[3] = 20;  // a spare does not change the partners
  EXPECT_EQ(drive_to_mirror_without_spare(20, &two), LAYOUT_NO_DRIVE);

  EXPECT_EQ(raid1_primary_drive(4, &two), 1u);
  u32 j = 1;
  EXPECT_EQ(raid1_next_drive_in_mirror(&j, &two), 0);
  EXPECT_EQ(j, 4u);
  EXPECT_EQ(raid1_next_drive_in_mirror(&j, &two), -1);

  logical_data three = make_unit({FT_NWAY, 6, 2});
  set_list(three, {7, 3, 9, 4, 8, 5});
  EXPECT_EQ(three.mirror_count, 3);
  EXPECT_EQ(primary_drive_idx_to_nth_mirror_without_spare(1, 2, &three), 5);
  EXPECT_EQ(primary_drive_idx_to_nth_mirror_without_spare(0, 1, &three), 9);
  EXPECT_EQ(primary_drive_to_nth_mirror_without_spare(3, 2, &three), 5);
  EXPECT_EQ(primary_drive_to_nth_mirror_without_spare(9, 1, &three), LAYOUT_NO_DRIVE);  // not a primary
}

TEST(Redundancy, MembersStillCoveredByTheirGroupOrTheirCopies) {
  logical_data r5 = make_unit({FT_RAID5, 4, 3});
  EXPECT_EQ(drive_redundancy_parity(2, &r5), 1u);
  r5.unit_drive_state[1] = 1;
  EXPECT_EQ(drive_redundancy_parity(2, &r5), 0u);
  EXPECT_EQ(drive_redundancy_parity(9, &r5), 1u);  // not a member
  r5.spare_map[1] = 9;                        // a good spare serves the failed member
  EXPECT_EQ(drive_redundancy_parity(2, &r5), 1u);

  logical_data r6 = make_unit({FT_RAID6, 5, 3});
  r6.unit_drive_state[0] = 1;
  EXPECT_EQ(drive_redundancy_parity(3, &r6), 1u);
  r6.unit_drive_state[4] = 1;
  EXPECT_EQ(drive_redundancy_parity(3, &r6), 0u);

  logical_data r10 = make_unit({FT_RAID1, 6, 3});
  r10.unit_drive_state[1] = 1;
  EXPECT_EQ(raid1_drive_redundancy(4, &r10), 0u);  // its only other copy failed
  EXPECT_EQ(raid1_drive_redundancy(3, &r10), 1u);
  EXPECT_EQ(raid1_drive_redundancy(1, &r10), 1u);  // position 4 still holds its data
  r10.unit_drive_state[4] = 1;
  EXPECT_EQ(raid1_drive_redundancy(1, &r10), 0u);
}

TEST(Layout, EffectiveAndUsableMembers) {
  logical_data u = make_unit({FT_RAID5, 4, 3});
  u.spare_map[2] = 9;
  EXPECT_EQ(effective_drive(&u, 2), 9);
  u.unit_drive_state[9] = 2;  // the spare is still being rebuilt: the member serves
  EXPECT_EQ(effective_drive(&u, 2), 2);
  EXPECT_TRUE(member_usable(&u, 2));
  u.unit_drive_state[2] = 1;
  EXPECT_EQ(effective_drive(&u, 2), 9);
  EXPECT_FALSE(member_usable(&u, 2));
  u.unit_drive_state[9] = 0;
  EXPECT_TRUE(member_usable(&u, 2));
}

struct ZoneCase {
  u64 blocks;
  u32 shift;
  u16 all_zones;
};

TEST(NWayZones, SizesMasksAndStartingBlocks) {
  const ZoneCase cases[] = {
      {(1u << 20) - 1, 16, 0xFFFF},  // 2^k - 1 blocks: 16 zones of 2^(k-4)
      {1u << 20, 17, 0x00FF},        // 2^k blocks: zones of 2^(k-3), zones 0-7 used
      {16, 1, 0x00FF},
      {5, 0, 0x001F},                // fewer than 16 blocks: one block a zone
      {1, 0, 0x0001},
      {0, 0, 0x0000},                // no blocks, no zones
  };
  for (const ZoneCase& c : cases) {
    logical_data u = make_unit({FT_NWAY, 3, 1});
    u.blocks_on_volume = c.blocks;
    EXPECT_EQ(nwy_zone_shift(&u), c.shift) << c.blocks;
    init_nwy_zone(&u);
    EXPECT_EQ(u.no_acc_yet_zones_read, c.all_zones) << c.blocks;
    EXPECT_EQ(u.no_acc_yet_zones_write, c.all_zones) << c.blocks;
  }
  logical_data u = make_unit({FT_NWAY, 3, 1});
  u.blocks_on_volume = (1u << 20) - 1;
  EXPECT_EQ(map_lba_range_to_nwy_zones(&u, 3 * 65536 - 1, 2), 0x000C);
  EXPECT_EQ(map_lba_range_to_nwy_zones(&u, 0, 1), 0x0001);
  EXPECT_EQ(map_lba_range_to_nwy_zones(&u, 15 * 65536, 65535), 0x8000);
  EXPECT_EQ(map_lba_range_to_nwy_zones(&u, 100, 0), 0);
  EXPECT_EQ(map_nwy_zone_to_starting_lba(&u, 5), 5u << 16);
}

// While a unit expands, a drive block belongs to the new layout once its
// whole row has been converted, to the old one while its old row is still
// ahead of the expand, and is in motion in between.
TEST(ReverseLookup, DuringAnExpandEachLayoutCoversItsConvertedPart) {
  logical_data old_unit = make_unit({FT_RAID0, 2, 2});  // rows of 256 blocks
  logical_data new_unit = make_unit({FT_RAID0, 3, 3});  // rows of 384 blocks
  const u64 converted = 768;                             // two new rows
  auto at = [&](u8 drive, u64 block) {
    return map_physical_block_to_logical_unit_during_expand(drive, block, &old_unit, &new_unit, converted);
  };
  EXPECT_EQ(at(2, 0), &new_unit);                         // new drive, converted row 0
  EXPECT_EQ(at(0, 128), &new_unit);                       // new row 1 converted
  EXPECT_EQ(at(0, 2 * 128), LAYOUT_BLOCK_IN_MOTION);      // new row 2 not yet, old row 2 already moved
  EXPECT_EQ(at(0, 3 * 128), &old_unit);                   // old row 3 not reached yet
  EXPECT_EQ(at(2, 5 * 128), LAYOUT_BLOCK_IN_MOTION);      // only the new layout holds drive 2
  EXPECT_EQ(at(7, 0), nullptr);                           // no member of either
}

TEST(RaidTexts, LevelsStatesAndChecks) {
  struct {
    u8 mode, ft;
    const char* text;
  } levels[] = {{2, 0, "0"},  {2, 1, "4"},   {2, 2, "1"},  {2, 3, "5"},   {2, 4, "5+1"}, {2, 5, "6"},
                {2, 6, "1-N"}, {2, 7, "??"}, {7, 3, "50"}, {7, 5, "60"},  {7, 1, "40"},  {7, 0, "??"},
                {1, 0, "0-D"}, {1, 2, "1-D"}, {1, 3, "??"}, {9, 0, "??"}};
  for (const auto& l : levels) {
    logical_data u = make_unit({l.ft, 2, 1});
    u.data_dist_mode = l.mode;
    EXPECT_STREQ(raid_level_ascii(&u), l.text) << int(l.mode) << "/" << int(l.ft);
  }
  EXPECT_STREQ(volume_state_ascii(0), "OK");
  EXPECT_STREQ(volume_state_ascii(17), "NEEDS_PS_REBUILD");
  EXPECT_STREQ(volume_state_ascii(24), "CIPHERTEXT_LOCKOUT");
  EXPECT_STREQ(volume_state_ascii(25), "INVALID");

  EXPECT_FALSE(valid_distribution_factor(0, FT_RAID5));
  EXPECT_FALSE(valid_distribution_factor(3, FT_RAID5));
  EXPECT_FALSE(valid_distribution_factor(2048, FT_RAID5));
  EXPECT_FALSE(valid_distribution_factor(2048, FT_RAID51));
  EXPECT_TRUE(valid_distribution_factor(1024, FT_RAID5));
  EXPECT_TRUE(valid_distribution_factor(2048, FT_RAID0));
  EXPECT_EQ(max_safe_parity_stripe_blocks(), 8192u);

  EXPECT_EQ(parity_stripe_blocks(FT_RAID5, 7, 5, 1, 128), 4u * 128 + 7);
  EXPECT_EQ(parity_stripe_blocks(FT_RAID6, 0, 6, 2, 64), 256u);
  for (u8 none : {0, 2, 6, 128}) EXPECT_EQ(parity_stripe_blocks(none, 7, 5, 1, 128), 0u) << int(none);
  for (u32 bad : {7u, 64u, 127u, 129u, 255u})
    EXPECT_EQ(parity_stripe_blocks(static_cast<u8>(bad), 7, 5, 1, 128), 0xFFFFFFFFu) << bad;
}

TEST(RaidApi, EveryRowHasEverySlotAndLevelsWithoutAnOperationRefuse) {
  init_raid();
  for (u32 row = 0; row < RAID_API_ROWS; ++row) {
    auto* slots = reinterpret_cast<void* const*>(&raid_api[row]);
    for (u32 s = 0; s < RAID_API_SLOTS; ++s) EXPECT_NE(slots[s], nullptr) << "row " << row << " slot " << s;
  }
  EXPECT_EQ(std::memcmp(&raid_api[FT_RAID4], &raid_api[FT_RAID5], sizeof(raid_api_row)), 0);
  EXPECT_EQ(std::memcmp(&raid_api[FT_RAID1], &raid_api[FT_NWAY], sizeof(raid_api_row)), 0);
  EXPECT_EQ(raid_api[FT_RAID0].pba_to_lba, pba_to_lba_raid0);
  EXPECT_EQ(raid_api[FT_RAID1].pba_to_lba, raid1_pba_to_lba);
  for (u8 ft : {FT_RAID4, FT_RAID5, FT_RAID51, FT_RAID6}) EXPECT_EQ(raid_api[ft].pba_to_lba, pba_to_lba_none);
  EXPECT_EQ(raid_api[FT_RAID51].drive_redundancy, drive_redundancy_raid51);

  logical_data u = make_unit({FT_RAID6, 5, 3});
  const raid_api_row& r6 = raid_api[FT_RAID6];
  u8 latch = 9;
  EXPECT_EQ(r6.unit_state(&u, &latch), VOL_STATE_FAILED);
  EXPECT_EQ(r6.no_req_mapper(&u, 0, 8), nullptr);
  EXPECT_EQ(r6.regen_sector(0, 0, 0, &u), 4);
  EXPECT_EQ(r6.rebuild_iteration(), RAID_STEP_STOPPED);
  EXPECT_EQ(r6.surface_iteration(0, 0, 8), 4u);
  EXPECT_EQ(r6.drive_redundancy(0, &u), 0u);
  u64 logical = 0;
  EXPECT_LT(r6.pba_to_lba(&u, 0, 0, &logical), 0);

  static physical_request failed;
  const raid_api_row& r0 = raid_api[FT_RAID0];
  failed.driver_status = 0;
  r0.regen_request(&failed, 0, &u, &latch);
  EXPECT_EQ(failed.driver_status, 4);
  failed.driver_status = 0;
  r6.regen_request(&failed, 0, &u, &latch);
  EXPECT_EQ(failed.driver_status, 4);
  EXPECT_EQ(r0.regen_sector(0, 0, 0, &u), 4);
  EXPECT_EQ(r0.surface_iteration(0, 0, 8), 4u);
  EXPECT_EQ(r0.drive_redundancy(0, &u), 0u);
}

}  // namespace
