// The per-drive maps of raid_api slot 0: which drive blocks a logical range
// touches, data and parity, without a request being built.
#include <gtest/gtest.h>

#include <vector>

#include "mapping/mapping_fixture.h"
#include "resource/mem.h"

namespace maptest {
namespace {

using NoRequestMap = MappingTest;

struct Extent {
  u8 drive;
  u64 first;
  u32 count;
};

// The map's touched drives, in drive order.
std::vector<Extent> extents(logical_data* unit, u64 block, u32 count) {
  u8* map = raid_api[unit->fault_tolerance].no_req_mapper(unit, block, count);
  std::vector<Extent> out;
  if (!map) return out;
  auto* first = reinterpret_cast<u64*>(map);
  auto* counts = reinterpret_cast<u32*>(map + 32 * sizeof(u64));
  for (u8 d = 0; d < 32; ++d)
    if (counts[d]) out.push_back({d, first[d], counts[d]});
  __mem_free(MEM_POOL_LPRAM, map);
  return out;
}

void expect_extents(const std::vector<Extent>& got, const std::vector<Extent>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(static_cast<int>(want[i].drive));
    EXPECT_EQ(got[i].drive, want[i].drive);
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_EQ(got[i].count, want[i].count);
  }
}

TEST_F(NoRequestMap, StripedAndMirroredUnitsListEachDrivesRun) {
  use({FT_RAID0, 4, 4, 128, 1, 0, 0, 1000});
  expect_extents(extents(&unit_, 0, 1200), {{0, 1000, 384}, {1, 1000, 304}, {2, 1000, 256}, {3, 1000, 256}});
  expect_extents(extents(&unit_, 300, 100), {{2, 1044, 84}, {3, 1000, 16}});
  use({FT_RAID1, 4, 2, 64});
  expect_extents(extents(&unit_, 100, 100), {{0, 64, 64}, {1, 36, 36}, {2, 64, 64}, {3, 36, 36}});
}

TEST_F(NoRequestMap, ParityDrivesCoverEveryRowTheRangeTouches) {
  // Rows 0-2 of a RAID 5 of five drives; parity on drives 4, 3 and 2. A
  // drive that holds data in one row and parity in another gets one run.
  use({FT_RAID5, 5, 4, 128, 1, 0, 0, 1000});
  expect_extents(extents(&unit_, 100, 1000),
                 {{0, 1100, 232}, {1, 1000, 256}, {2, 1000, 332}, {3, 1000, 256}, {4, 1000, 256}});
}

TEST_F(NoRequestMap, Raid51PlacesARowInOneHalfAndMirrorsIt) {
  use({FT_RAID51, 8, 3, 64});
  // Row 0: data on positions 0-2, parity on 3 of the first half.
  expect_extents(extents(&unit_, 10, 20), {{0, 10, 20}, {3, 10, 20}, {4, 10, 20}, {7, 10, 20}});
  expect_extents(extents(&unit_, 0, 192), {{0, 0, 64}, {1, 0, 64}, {2, 0, 64}, {3, 0, 64},
                                           {4, 0, 64}, {5, 0, 64}, {6, 0, 64}, {7, 0, 64}});
}

}  // namespace
}  // namespace maptest
