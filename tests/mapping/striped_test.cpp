// RAID 0 and direct units: host data lands where the layout puts it and
// comes back; the requests each drive gets.
#include <gtest/gtest.h>

#include <random>

#include "mapping/mapping_fixture.h"

namespace maptest {
namespace {

using Raid0 = MappingTest;
using Direct = MappingTest;

// The drive and drive block of a logical block of a striped unit.
std::pair<u8, u64> raid0_place(const logical_data& u, u64 lba) {
  u64 bpr = u.blocks_per_row;
  u64 row = lba / bpr;
  u32 in_row = static_cast<u32>(lba % bpr);
  return {u.drive_list[in_row / u.distribution_factor],
          u.drive_offset + row * u.distribution_factor + in_row % u.distribution_factor};
}

TEST_F(Raid0, RandomRangesLandWhereTheLayoutPutsThemAndReadBack) {
  use({FT_RAID0, 4, 4, 128, 1, 0, 0, 64, 4096});
  std::mt19937 random(7);
  const u64 size = unit_.blocks_on_volume;
  struct Range {
    u64 block;
    u32 count;
  } ranges[] = {{5, 10}, {100, 300}, {0, 1200}, {3 * 128 + 100, 200}, {size - 1, 1}, {512, 512},
                {1000, 4 * 1024 + 17}, {77, 2 * 4096 + 16}};
  u32 seed = 1;
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.block);
    u32 pieces = 1 + random() % 5;
    ASSERT_EQ(write(r.block, r.count, seed++, pieces), 0);
    EXPECT_TRUE(reads_back(r.block, r.count, 1 + random() % 5));
  }
  // The media, block by block, against the test's own image of the unit.
  for (u64 lba = 0; lba < size; lba += 37) {
    auto [drive, block] = raid0_place(unit_, lba);
    ASSERT_EQ(media_->strip(drive, block, 1), std::vector<u8>(image_.begin() + lba * kBlock,
                                                              image_.begin() + (lba + 1) * kBlock))
        << "logical block " << lba;
  }
}

TEST_F(Raid0, EachDriveGetsOneRequestPerChunk) {
  use({FT_RAID0, 4, 4, 128});
  std::vector<u8> buffer((2 * 4096 + 16) * kBlock);
  struct Case {
    u32 count;
    std::vector<u32> per_command;
  } cases[] = {
      {1200, {384, 304, 256, 256}},
      {4 * 1024 + 16, {1040, 1024, 1024, 1024}},      // one chunk with the tail merged
      {4 * 1024 + 17, {1024, 1024, 1024, 1024, 17}},  // the tail alone after a chunk
      {2 * 4096 + 16, {1024, 1024, 1024, 1024, 1040, 1024, 1024, 1024}},  // the tail merged into the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    media_->clear_log();
    ASSERT_EQ(io(0x20, 0, c.count, buffer.data()), 0);
    std::vector<u32> seen;
    for (const DriveCommand& d : media_->log()) seen.push_back(d.blocks);
    std::sort(seen.begin(), seen.end(), std::greater<>());
    std::vector<u32> want = c.per_command;
    std::sort(want.begin(), want.end(), std::greater<>());
    EXPECT_EQ(seen, want);
  }
}

TEST_F(Direct, ARequestAcrossAMemberBoundaryIsTwoRequests) {
  use({FT_RAID0, 2, 2, 128, 1, 0, 0, 32, 1000, DIST_DIRECT});
  ASSERT_EQ(write(990, 20, 3), 0);
  auto log = media_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].drive, 0);
  EXPECT_EQ(log[0].lba, 32u + 990);
  EXPECT_EQ(log[1].drive, 1);
  EXPECT_EQ(log[1].lba, 32u);
  EXPECT_TRUE(reads_back(985, 30));
}

TEST_F(Direct, ARangePastTheLastMemberFailsWithoutTouchingADrive) {
  use({FT_RAID0, 2, 2, 128, 1, 0, 0, 0, 1000, DIST_DIRECT});
  std::vector<u8> buffer(10 * kBlock);
  u32 free_before = physical_requests_available();
  EXPECT_EQ(io(0x30, 1995, 10, buffer.data()), LSTATUS_FAILED);
  EXPECT_EQ(io(0x20, 2000, 1, buffer.data()), LSTATUS_FAILED);
  EXPECT_TRUE(media_->log().empty());
  EXPECT_EQ(physical_requests_available(), free_before);
}

TEST_F(Direct, AMirroredWriteReachesBothDrivesAndCompletes) {
  use({FT_RAID1, 2, 1, 128, 1, 0, 0, 0, 1000, DIST_DIRECT});
  ASSERT_EQ(write(10, 50, 4), 0);
  EXPECT_EQ(media_->strip(0, 10, 50), media_->strip(1, 10, 50));
  EXPECT_TRUE(reads_back(0, 100));
  EXPECT_EQ(media_->log().back().drive, 0) << "reads come from the first copy";
}

// A request every mapper gets may map to nothing: no blocks completes at
// once, and a unit whose layout cannot be walked fails the request, in
// both cases without a drive command and with nothing left outstanding.
TEST_F(Raid0, RequestsThatMapToNothingCompleteAtOnce) {
  struct Case {
    const char* what;
    UnitLayout layout;
    void (*spoil)(logical_data&);
    u32 count;
    u8 status;
  } cases[] = {
      {"raid0, no blocks", {FT_RAID0, 4, 4, 128}, nullptr, 0, 0},
      {"mirror, no blocks", {FT_RAID1, 2, 1, 128}, nullptr, 0, 0},
      {"parity, no blocks", {FT_RAID5, 5, 4, 128}, nullptr, 0, 0},
      {"direct, no blocks", {FT_RAID0, 1, 1, 128, 1, 0, 0, 0, 1000, DIST_DIRECT}, nullptr, 0, 0},
      {"raid0 without data drives", {FT_RAID0, 4, 4, 128}, [](logical_data& u) { u.primary_drive_count = 0; }, 8,
       LSTATUS_FAILED},
      {"mirror with a strip that is no power of two", {FT_RAID1, 2, 1, 128},
       [](logical_data& u) { u.distribution_factor = 96; }, 8, LSTATUS_FAILED},
      {"parity with more data strips than drives", {FT_RAID5, 5, 4, 128},
       [](logical_data& u) { u.primary_drive_count = 5; }, 8, LSTATUS_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use(c.layout);
    if (c.spoil) c.spoil(unit_);
    std::vector<u8> buffer(8 * kBlock);
    media_->clear_log();
    u32 free_before = physical_requests_available();
    EXPECT_EQ(io(0x30, 0, c.count, buffer.data()), c.status);
    EXPECT_TRUE(media_->log().empty());
    EXPECT_EQ(physical_requests_available(), free_before);
  }
}

}  // namespace
}  // namespace maptest
