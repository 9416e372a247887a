// The volume state each level's drive states give, and the rebuilds a
// state evaluation gives up (members set back to OK with their latch bit).
#include "regeneration/regeneration_fixture.h"

namespace regentest {
namespace {

struct StateCase {
  const char* name;
  UnitLayout layout;
  std::vector<std::pair<u8, u8>> states;  // drive, unit_drive_state
  std::vector<std::pair<u8, u8>> spares;  // member, spare serving it
  std::vector<u8> predictive;
  u8 expected;
};

class UnitStates : public RegenerationTest {};

TEST_F(UnitStates, EveryLevelOverItsFailedMembers) {
  const UnitLayout raid0{FT_RAID0, 3, 3, 64};
  const UnitLayout raid1{FT_RAID1, 4, 2, 64};
  const UnitLayout nway{FT_NWAY, 3, 1, 64};
  const UnitLayout raid5{FT_RAID5, 4, 3, 64};
  const UnitLayout raid51{FT_RAID51, 6, 2, 64};
  const StateCase cases[] = {
      {"raid0_whole", raid0, {}, {}, {}, VOL_STATE_OK},
      {"raid0_one_failed", raid0, {{1, 1}}, {}, {}, VOL_STATE_FAILED},
      {"raid0_predictive_copy", raid0, {{7, 2}}, {{1, 7}}, {1}, VOL_STATE_NEEDS_PS_REBUILD},
      {"raid1_one_failed", raid1, {{0, 1}}, {}, {}, VOL_STATE_DEGRADED},
      {"raid1_one_failed_each_position", raid1, {{0, 1}, {3, 1}}, {}, {}, VOL_STATE_DEGRADED},
      {"raid1_both_copies_failed", raid1, {{0, 1}, {2, 1}}, {}, {}, VOL_STATE_FAILED},
      {"raid1_one_rebuilding", raid1, {{2, 2}}, {}, {}, VOL_STATE_NEEDS_REBUILD},
      {"raid1_spare_rebuilding_for_failed", raid1, {{0, 1}, {8, 2}}, {{0, 8}}, {}, VOL_STATE_NEEDS_REBUILD},
      {"raid1_predictive_copy", raid1, {{8, 2}}, {{0, 8}}, {0}, VOL_STATE_NEEDS_PS_REBUILD},
      {"nway_two_of_three_failed", nway, {{0, 1}, {1, 1}}, {}, {}, VOL_STATE_DEGRADED},
      {"nway_all_failed", nway, {{0, 1}, {1, 1}, {2, 1}}, {}, {}, VOL_STATE_FAILED},
      {"raid5_one_failed", raid5, {{2, 1}}, {}, {}, VOL_STATE_DEGRADED},
      {"raid5_two_failed", raid5, {{1, 1}, {2, 1}}, {}, {}, VOL_STATE_FAILED},
      {"raid5_one_rebuilding", raid5, {{3, 2}}, {}, {}, VOL_STATE_NEEDS_REBUILD},
      {"raid5_failed_and_rebuilding", raid5, {{0, 1}, {3, 2}}, {}, {}, VOL_STATE_FAILED},
      {"raid5_spare_rebuilding", raid5, {{1, 1}, {9, 2}}, {{1, 9}}, {}, VOL_STATE_NEEDS_REBUILD},
      {"raid51_one_failed", raid51, {{1, 1}}, {}, {}, VOL_STATE_DEGRADED},
      {"raid51_a_pair_failed", raid51, {{1, 1}, {4, 1}}, {}, {}, VOL_STATE_DEGRADED},
      {"raid51_two_pairs_failed", raid51, {{0, 1}, {3, 1}, {1, 1}, {4, 1}}, {}, {}, VOL_STATE_FAILED},
      {"raid51_one_failed_in_each_half", raid51, {{0, 1}, {4, 1}}, {}, {}, VOL_STATE_DEGRADED},
      {"raid51_pair_failed_and_rebuilding", raid51, {{1, 1}, {4, 2}}, {}, {}, VOL_STATE_NEEDS_REBUILD},
      {"raid51_one_rebuilding", raid51, {{5, 2}}, {}, {}, VOL_STATE_NEEDS_REBUILD},
      {"raid51_predictive_survivor", raid51, {{0, 1}}, {}, {3}, VOL_STATE_NEEDS_PS_REBUILD},
      // A pair still to rebuild keeps the unit NEEDS_REBUILD whatever pair
      // follows it, so that its rebuild is still looked for.
      {"raid51_rebuild_then_failed_pair", raid51, {{3, 2}, {1, 1}}, {}, {}, VOL_STATE_NEEDS_REBUILD},
      {"raid51_failed_pair_then_rebuild", raid51, {{0, 1}, {4, 2}}, {}, {}, VOL_STATE_NEEDS_REBUILD},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.layout);
    for (u32 d = 0; d < 16; ++d) drive_params[d].predictive_failure_logged = 0;
    for (auto [d, s] : c.states) unit_.unit_drive_state[d] = s;
    for (auto [m, s] : c.spares) unit_.spare_map[m] = s;
    for (u8 d : c.predictive) drive_params[d].predictive_failure_logged = 1;
    u8 latch = 9;
    EXPECT_EQ(raid_api[c.layout.ft].unit_state(&unit_, &latch), c.expected);
    // A lost mirror position gives up the rebuilds it had, which the latch tells.
    if (c.expected != VOL_STATE_FAILED) {
      EXPECT_EQ(latch, 0);
    }
  }
  for (u32 d = 0; d < 16; ++d) drive_params[d].predictive_failure_logged = 0;
}

TEST_F(UnitStates, RebuildsThatCannotFinishAreGivenUp) {
  struct Case {
    const char* name;
    UnitLayout layout;
    std::vector<std::pair<u8, u8>> states;
    std::vector<u8> settled;  // set back to OK with their latch bit
    u8 expected;
  } cases[] = {
      // The copy that would be the source failed too.
      {"raid1_lost_position", {FT_RAID1, 4, 2, 64}, {{0, 1}, {2, 2}, {1, 2}}, {1, 2}, VOL_STATE_FAILED},
      // Two members to rebuild in one group and none failed: parity is made again.
      {"raid5_two_rebuilding", {FT_RAID5, 4, 3, 64}, {{0, 2}, {2, 2}}, {0, 2}, VOL_STATE_OK},
      // Both copies of two pairs to rebuild, no spare: taken as they are.
      {"raid51_two_pairs_rebuilding", {FT_RAID51, 6, 2, 64}, {{0, 2}, {3, 2}, {1, 2}, {4, 2}}, {1, 4}, VOL_STATE_NEEDS_REBUILD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.layout);
    unit_.srf = 0x01;
    for (auto [d, s] : c.states) unit_.unit_drive_state[d] = s;
    u8 latch = 0;
    EXPECT_EQ(raid_api[c.layout.ft].unit_state(&unit_, &latch), c.expected);
    EXPECT_EQ(latch, 1);
    for (u8 d : c.settled) {
      EXPECT_EQ(unit_.unit_drive_state[d], DRIVE_OK) << "drive " << int(d);
      EXPECT_TRUE(bitmap_test(unit_.latch_bitmap, d)) << "drive " << int(d);
    }
    if (c.layout.ft == FT_RAID5) {
      EXPECT_EQ(unit_.srf, 0) << "the parity is no longer taken as made";
      EXPECT_EQ(unit_.state_changed, 1);
    }
  }
}

}  // namespace
}  // namespace regentest
