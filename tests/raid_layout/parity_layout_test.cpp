// Where each stripe row's parity and data strips sit, by level and
// distribution, against hand-computed rows; and the inverse lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit_fixture.h"

namespace {

using namespace layouttest;
using Positions = std::vector<u32>;

struct RowCase {
  const char* name;
  UnitSpec unit;
  u64 row;
  u32 parity;         // position of the first parity strip
  Positions data;     // positions of data strips 0 .. d-1
  Positions parities; // positions of parity strips 0 .. p-1
};

// Positions are within one parity group (for RAID 5+1, within one copy).
const RowCase kRows[] = {
    // RAID 5, 5 drives, rotation down, data keeps drive order around parity.
    {"raid5 down row0", {FT_RAID5, 5, 4}, 0, 4, {0, 1, 2, 3}, {4}},
    {"raid5 down row1", {FT_RAID5, 5, 4}, 1, 3, {0, 1, 2, 4}, {3}},
    {"raid5 down row4", {FT_RAID5, 5, 4}, 4, 0, {1, 2, 3, 4}, {0}},
    {"raid5 down row5 wraps", {FT_RAID5, 5, 4}, 5, 4, {0, 1, 2, 3}, {4}},
    // Rotation up.
    {"raid5 up row0", {FT_RAID5, 5, 4, 1}, 0, 0, {1, 2, 3, 4}, {0}},
    {"raid5 up row3", {FT_RAID5, 5, 4, 1}, 3, 3, {0, 1, 2, 4}, {3}},
    {"raid5 up row5", {FT_RAID5, 5, 4, 1}, 5, 0, {1, 2, 3, 4}, {0}},
    // Data after parity, wrapping.
    {"raid5 down data-after row1", {FT_RAID5, 5, 4, 2}, 1, 3, {4, 0, 1, 2}, {3}},
    {"raid5 up data-after row2", {FT_RAID5, 5, 4, 3}, 2, 2, {3, 4, 0, 1}, {2}},
    // The shift factor holds a position for 2^psf rows.
    {"raid5 psf2 row3", {FT_RAID5, 5, 4, 0, 2}, 3, 4, {0, 1, 2, 3}, {4}},
    {"raid5 psf2 row4", {FT_RAID5, 5, 4, 0, 2}, 4, 3, {0, 1, 2, 4}, {3}},
    {"raid5 psf2 row7", {FT_RAID5, 5, 4, 0, 2}, 7, 3, {0, 1, 2, 4}, {3}},
    // RAID 4: the last drive of the group, every row.
    {"raid4 row0", {FT_RAID4, 4, 3}, 0, 3, {0, 1, 2}, {3}},
    {"raid4 row9", {FT_RAID4, 4, 3}, 9, 3, {0, 1, 2}, {3}},
    // RAID 6, 5 drives per group, 3 data: P and Q.
    {"raid6 down row0", {FT_RAID6, 5, 3}, 0, 3, {0, 1, 2}, {3, 4}},
    {"raid6 down row1", {FT_RAID6, 5, 3}, 1, 2, {0, 1, 4}, {2, 3}},
    {"raid6 down row2 Q wraps", {FT_RAID6, 5, 3}, 2, 1, {0, 3, 4}, {1, 2}},
    {"raid6 down row3", {FT_RAID6, 5, 3}, 3, 0, {2, 3, 4}, {0, 1}},
    {"raid6 down row4 Q at 0", {FT_RAID6, 5, 3}, 4, 4, {1, 2, 3}, {4, 0}},
    {"raid6 up row4", {FT_RAID6, 5, 3, 1}, 4, 4, {1, 2, 3}, {4, 0}},
    // RAID 5+1: 8 drives, copies of 4 with 3 data strips; placed within a copy.
    {"raid51 down row0", {FT_RAID51, 8, 3}, 0, 3, {0, 1, 2}, {3}},
    {"raid51 down row1", {FT_RAID51, 8, 3}, 1, 2, {0, 1, 3}, {2}},
    {"raid51 down row2", {FT_RAID51, 8, 3}, 2, 1, {0, 2, 3}, {1}},
    {"raid51 down row3", {FT_RAID51, 8, 3}, 3, 0, {1, 2, 3}, {0}},
    {"raid51 down row4", {FT_RAID51, 8, 3}, 4, 3, {0, 1, 2}, {3}},
    {"raid51 up row1", {FT_RAID51, 8, 3, 1}, 1, 1, {0, 2, 3}, {1}},
    {"raid51 up data-after row1", {FT_RAID51, 8, 3, 3}, 1, 1, {2, 3, 0}, {1}},
    // RAID 50: two groups of 3; each group rotates on its own rows.
    {"raid50 row1", {FT_RAID5, 6, 2, 0, 0, 64, 2}, 1, 1, {0, 2}, {1}},
};

class Rows : public ::testing::TestWithParam<RowCase> {};

TEST_P(Rows, ParityAndDataPositionsAndTheirInverses) {
  const RowCase& c = GetParam();
  logical_data u = make_unit(c.unit);
  u32 p = get_parity_drive_index(&u, c.row);
  ASSERT_EQ(p, c.parity);
  for (u32 i = 0; i < c.data.size(); ++i) EXPECT_EQ(data_drive_index(&u, i, p), c.data[i]) << "data " << i;
  for (u32 k = 0; k < c.parities.size(); ++k)
    EXPECT_EQ(next_parity_drive_index(&u, p, k), c.parities[k]) << "parity " << k;

  u32 n = c.unit.ft == FT_RAID51 ? c.unit.drives / 2u : c.unit.drives / c.unit.groups;
  // Each position of the group is the data strip or the parity strip that
  // the forward functions put there, and nothing else; a RAID 5+1 position
  // of the second copy answers as its twin in the first.
  u32 copies = c.unit.ft == FT_RAID51 ? 2 : 1;
  for (u32 position = 0; position < n * copies; ++position) {
    u32 twin = position % n;
    u32 i = drive_index_to_data_position(&u, p, position);
    u32 k = drive_index_to_parity_position(&u, p, position);
    bool is_data = false, is_parity = false;
    for (u32 x = 0; x < c.data.size(); ++x) is_data |= c.data[x] == twin;
    for (u32 x = 0; x < c.parities.size(); ++x) is_parity |= c.parities[x] == twin;
    EXPECT_NE(is_data, is_parity) << "position " << position;
    if (is_data) {
      ASSERT_LT(i, c.data.size()) << "position " << position;
      EXPECT_EQ(c.data[i], twin);
      EXPECT_EQ(k, LAYOUT_NO_POSITION);
    } else {
      ASSERT_LT(k, c.parities.size()) << "position " << position;
      EXPECT_EQ(c.parities[k], twin);
      EXPECT_EQ(i, LAYOUT_NO_POSITION);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Rows, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// A unit whose drives are all data has no data position for any drive
// (there is no parity row), and a parity group is the list position over
// the drives per group, spares included.
TEST(ParityGroups, MembershipAndPositions) {
  logical_data u = make_unit({FT_RAID5, 6, 2, 0, 0, 64, 2});
  set_list(u, {10, 11, 12, 13, 14, 15});
  u.spare_map[13] = 20;  // drive 20 serves member 13
  EXPECT_EQ(map_drive_to_parity_group(11, &u), 0);
  EXPECT_EQ(map_drive_to_parity_group(13, &u), 1);
  EXPECT_EQ(map_drive_to_parity_group(20, &u), 1);
  EXPECT_EQ(map_drive_to_parity_group(9, &u), LAYOUT_NO_DRIVE);
  EXPECT_EQ(drive_from_physical_drive(20, &u), 3u);
  EXPECT_EQ(drive_from_physical_drive(15, &u), 5u);
  EXPECT_EQ(drive_from_physical_drive(9, &u), LAYOUT_NOT_FOUND);

  logical_data single = make_unit({FT_RAID5, 3, 2});
  EXPECT_EQ(map_drive_to_parity_group(9, &single), 0);  // one group: no membership test
  logical_data none = make_unit({FT_RAID5, 0, 0});
  EXPECT_EQ(drive_from_physical_drive(0, &none), LAYOUT_NOT_FOUND);

  logical_data all_parity = make_unit({FT_RAID5, 3, 0});
  EXPECT_EQ(drive_index_to_data_position(&all_parity, 0, 1), LAYOUT_NO_POSITION);
}

// A record without drives (a unit being built, or a damaged image) gives
// answers in range instead of dividing by zero.
TEST(ParityLayout, AUnitWithoutDrivesGivesAnswersInRange) {
  for (u8 ft : {FT_RAID4, FT_RAID5, FT_RAID51, FT_RAID6}) {
    logical_data u = make_unit({ft, 0, 0});
    EXPECT_EQ(get_parity_drive_index(&u, 7), 0u) << int(ft);
    EXPECT_EQ(next_parity_drive_index(&u, 0, 0), 0u) << int(ft);
    EXPECT_EQ(data_drive_index(&u, 0, 0), 0u) << int(ft);
  }
  logical_data mirror = make_unit({FT_RAID1, 0, 0});
  EXPECT_EQ(drive_idx_to_mirror_without_spare(0, &mirror), LAYOUT_NO_DRIVE);
  u32 j = 0;
  EXPECT_EQ(raid1_next_drive_in_mirror(&j, &mirror), -1);
  EXPECT_EQ(map_stripe_logical_block_to_physical_block(100, &mirror), mirror.drive_offset);
}

}  // namespace
