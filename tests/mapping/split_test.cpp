// The split of a logical range over a striped unit's data drives.
#include <gtest/gtest.h>

#include <vector>

#include "mapping/mapping_fixture.h"
#include "raid/mapped_request.h"

namespace maptest {
namespace {

struct Entry {
  u32 drive;
  u64 block;
  u32 count;
  u32 sg_offset;
  u32 initial;
};

struct SplitCase {
  const char* name;
  u8 drives;
  u64 block;
  u32 count;
  u32 one_stripe;
  std::vector<Entry> entries;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, EntriesFollowTheStrips) {
  const SplitCase& c = GetParam();
  logical_data unit;
  make_unit(&unit, {FT_RAID0, c.drives, c.drives, 128});
  mapped_request m;
  map_logical_request(&m, c.block, c.count, 0, &unit);
  EXPECT_EQ(m.one_stripe, c.one_stripe);
  ASSERT_EQ(m.drive_count, c.entries.size());
  for (size_t i = 0; i < c.entries.size(); ++i) {
    SCOPED_TRACE(i);
    const mapped_drive& e = m.drive_data[i];
    EXPECT_EQ(e.drive, c.entries[i].drive);
    EXPECT_EQ(e.block_address, c.entries[i].block);
    EXPECT_EQ(e.block_count, c.entries[i].count);
    EXPECT_EQ(e.sg_offset, c.entries[i].sg_offset);
    EXPECT_EQ(e.initial_strip_offset, c.entries[i].initial);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, Split,
    ::testing::Values(
        SplitCase{"inside_one_strip", 4, 0, 10, 1, {{0, 0, 10, 0, 10}}},
        SplitCase{"across_one_row",
                  4,
                  100,
                  300,
                  1,
                  {{0, 100, 28, 0, 28}, {1, 0, 128, 28, 128}, {2, 0, 128, 156, 128}, {3, 0, 16, 284, 128}}},
        // Rows 0 and 1 fill every drive; the last 176 blocks go 128 to the
        // first drive and 48 to the second, each drive's rows adjacent.
        SplitCase{"over_rows",
                  4,
                  0,
                  1200,
                  0,
                  {{0, 0, 384, 0, 128}, {1, 0, 304, 128, 128}, {2, 0, 256, 256, 128}, {3, 0, 256, 384, 128}}},
        // Starting on the last drive, the range wraps into the next row on
        // fewer drives than the row has.
        SplitCase{"wrapping", 4, 3 * 128 + 100, 200, 0, {{3, 100, 28, 0, 28}, {0, 128, 128, 28, 128}, {1, 128, 44, 156, 128}}},
        SplitCase{"one_data_drive", 1, 1000, 700, 1, {{0, 1000, 700, 0, 700}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace maptest
