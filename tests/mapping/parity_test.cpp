// RAID 4, RAID 5, RAID 50 and RAID 5+1: data and parity stay consistent,
// and each kind of write reads and writes what its parity needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "mapping/mapping_fixture.h"

namespace maptest {
namespace {

using Parity = MappingTest;

struct LevelCase {
  const char* name;
  UnitLayout layout;
};

class ParityLevels : public MappingTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ParityLevels, ParityIsTheXorOfTheDataAfterAnyWrites) {
  use(GetParam().layout);
  std::mt19937 random(5);
  const u64 size = unit_.blocks_on_volume;
  const u32 bpr = unit_.blocks_per_row;
  const u32 df = unit_.distribution_factor;
  struct Range {
    u64 block;
    u32 count;
  } fixed[] = {{3, 7},   {df - 4, 9},      {0, bpr},          {bpr + df / 2, 2 * bpr}, {size - 1, 1},
               {1, bpr}, {2 * bpr, 3 * df}, {bpr - 1, df + 2}, {size - bpr, bpr}};
  u32 seed = 20;
  for (const Range& r : fixed) {
    ASSERT_EQ(write(r.block, r.count, seed++, 1 + random() % 3), 0) << r.block << "+" << r.count;
    ASSERT_EQ(first_inconsistent_row(), -1) << "after " << r.block << "+" << r.count;
  }
  for (u32 i = 0; i < 10; ++i) {
    u64 block = random() % size;
    u32 count = 1 + static_cast<u32>(random() % std::min<u64>(size - block, 3 * bpr));
    ASSERT_EQ(write(block, count, seed++, 1 + random() % 4), 0);
  }
  EXPECT_EQ(first_inconsistent_row(), -1);
  EXPECT_TRUE(reads_back(0, static_cast<u32>(size), 3));
  if (unit_.fault_tolerance == FT_RAID51) {
    EXPECT_TRUE(copies_equal());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ParityLevels,
    ::testing::Values(LevelCase{"raid4", {FT_RAID4, 5, 4, 64, 1, 0, 0, 0, 1024}},
                      LevelCase{"raid5", {FT_RAID5, 5, 4, 128, 1, 0, 0, 8, 2048}},
                      LevelCase{"raid5_up_following", {FT_RAID5, 6, 5, 32, 1, 3, 1, 0, 1024}},
                      LevelCase{"raid5_three", {FT_RAID5, 3, 2, 16, 1, 2, 0, 0, 512}},
                      LevelCase{"raid50", {FT_RAID5, 6, 2, 64, 2, 0, 0, 0, 1024}},
                      LevelCase{"raid51", {FT_RAID51, 8, 3, 64, 1, 0, 0, 0, 1024}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the drives were sent, in a form that ignores the order.
using Commands = std::multiset<std::tuple<int, bool, u64, u32>>;
Commands commands(const std::vector<DriveCommand>& log) {
  Commands c;
  for (const DriveCommand& d : log) c.insert({d.drive, d.write, d.lba, d.blocks});
  return c;
}
constexpr bool R = false;
constexpr bool W = true;

// RAID 5 of five drives, strip 128, parity of row 0 on drive 4.
TEST_F(Parity, EachWriteReadsWhatItsParityRangeNeeds) {
  use({FT_RAID5, 5, 4, 128});
  struct Case {
    const char* what;
    u64 block;
    u32 count;
    Commands want;
  } cases[] = {
      {"small write: parity of its blocks only", 8, 16,
       {{1, R, 8, 16}, {2, R, 8, 16}, {3, R, 8, 16}, {0, W, 8, 16}, {4, W, 8, 16}}},
      {"large write: whole strips, the rest read", 0, 200,
       {{1, R, 72, 56}, {2, R, 0, 128}, {3, R, 0, 128}, {0, W, 0, 128}, {1, W, 0, 72}, {4, W, 0, 128}}},
      {"under a quarter strip: piece by piece", 120, 20,
       {{1, R, 120, 8}, {2, R, 120, 8}, {3, R, 120, 8}, {0, W, 120, 8}, {4, W, 120, 8},
        {0, R, 0, 12}, {2, R, 0, 12}, {3, R, 0, 12}, {1, W, 0, 12}, {4, W, 0, 12}}},
      {"a row written whole reads nothing", 0, 512, {{0, W, 0, 128}, {1, W, 0, 128}, {2, W, 0, 128}, {3, W, 0, 128},
                                                      {4, W, 0, 128}}},
  };
  u32 seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    media_->clear_log();
    ASSERT_EQ(write(c.block, c.count, seed++), 0);
    EXPECT_EQ(commands(media_->log()), c.want);
  }
  // Starting in the row's last data strip, the first piece takes its own
  // parity range whatever its size; the next row is written whole.
  media_->clear_log();
  ASSERT_EQ(write(3 * 128, 128 + 512, seed++), 0);
  Commands got = commands(media_->log());
  // Row 0: parity on drive 4, strip 3 on drive 3; row 1: parity on drive 3.
  EXPECT_EQ(got.count({4, W, 0, 128}), 1u);
  EXPECT_EQ(got.count({0, R, 0, 128}), 1u);
  EXPECT_EQ(got.count({3, W, 128, 128}), 1u) << "row 1 parity";
  EXPECT_EQ(first_inconsistent_row(), -1);
}

TEST_F(Parity, RowsOfAUnitOverParityGroupsAlternateBetweenTheGroups) {
  use({FT_RAID5, 6, 2, 64, 2});  // two groups of three, 128 blocks a row
  for (u32 row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    media_->clear_log();
    ASSERT_EQ(write(row * 128, 1, row), 0);
    u32 group = row % 2;
    u64 drive_row = row / 2;
    for (const DriveCommand& d : media_->log()) {
      EXPECT_EQ(d.drive / 3u, group);
      EXPECT_EQ(d.lba, drive_row * 64);
    }
  }
}

TEST_F(Parity, ReadModifyWriteReadsOnlyOldDataAndOldParity) {
  use({FT_RAID5, 5, 4, 128});
  unit_.srf |= 0x01;  // parity is known good: set by parity initialisation
  ASSERT_EQ(write(0, 4 * 512, 1), 0);
  media_->clear_log();
  ASSERT_EQ(write(8, 16, 2), 0);
  EXPECT_EQ(commands(media_->log()), (Commands{{4, R, 8, 16}, {0, R, 8, 16}, {0, W, 8, 16}, {4, W, 8, 16}}));
  // Up to the threshold (half the data strips) whole strips are read-modify-written.
  media_->clear_log();
  ASSERT_EQ(write(512 + 100, 150, 3), 0);
  for (const DriveCommand& d : media_->log())
    if (!d.write) {
      EXPECT_TRUE(d.drive == 0 || d.drive == 1 || d.drive == 3) << int(d.drive);
    }
  std::mt19937 random(3);
  for (u32 i = 0; i < 30; ++i) {
    u64 block = random() % (unit_.blocks_on_volume - 300);
    ASSERT_EQ(write(block, 1 + random() % 300, 10 + i), 0);
  }
  EXPECT_EQ(first_inconsistent_row(), -1);
  EXPECT_TRUE(reads_back(0, 4 * 512));
  // A degraded unit whose written drive cannot be read does not read old data.
  unit_.volume_state = VOL_STATE_DEGRADED;
  unit_.unit_drive_state[0] = 1;
  media_->clear_log();
  EXPECT_EQ(write(8, 16, 4), LSTATUS_RECOVERED);
  EXPECT_EQ(commands(media_->log()), (Commands{{1, R, 8, 16}, {2, R, 8, 16}, {3, R, 8, 16}, {4, W, 8, 16}}))
      << "parity from the other strips; the write to the failed drive is left to the parity";
}

// The write cache's flushes carry data from the cache's memory: their data
// is copied and then XOR-ed into the parity like a host's.
TEST_F(Parity, AFlushOfTheWriteCacheKeepsTheParity) {
  use({FT_RAID5, 5, 4, 128, 1, 0, 0, 0, 1024});
  std::mt19937 random(9);
  for (u32 i = 0; i < 8; ++i) {
    u64 block = random() % (unit_.blocks_on_volume - 600);
    u32 count = 1 + static_cast<u32>(random() % 600);
    std::vector<u8> data(count * kBlock);
    for (auto& b : data) b = static_cast<u8>(random());
    std::memcpy(image_.data() + block * kBlock, data.data(), data.size());
    ASSERT_EQ(io(0x30, block, count, data.data(), 1 + i % 3, RT_FLUSH), 0);
  }
  EXPECT_EQ(first_inconsistent_row(), -1);
  EXPECT_TRUE(reads_back(0, static_cast<u32>(unit_.blocks_on_volume)));
}

TEST_F(Parity, Raid51WritesBothHalvesAndReadsOne) {
  use({FT_RAID51, 8, 3, 64});
  ASSERT_EQ(write(0, 3 * 64, 1), 0);  // one whole row
  auto log = media_->log();
  EXPECT_EQ(log.size(), 8u) << "three data writes and a parity write, in each half";
  for (const DriveCommand& d : log) EXPECT_TRUE(d.write);
  EXPECT_TRUE(copies_equal());
  media_->clear_log();
  EXPECT_TRUE(reads_back(0, 3 * 64));
  EXPECT_EQ(media_->log().size(), 3u);
  EXPECT_EQ(first_inconsistent_row(), -1);
}

TEST_F(Parity, ConcurrentWritersToTheSameRowsKeepEveryRowConsistent) {
  use({FT_RAID5, 5, 4, 32, 1, 0, 0, 0, 512});
  adapter_->set_delays(2);
  adapter_->set_mode(zktest::TestAdapter::Mode::Background);
  const u32 df = unit_.distribution_factor;
  const u64 rows = unit_.blocks_on_volume / unit_.blocks_per_row;
  std::vector<std::thread> writers;
  for (u32 t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 random(t);
      for (u32 i = 0; i < 25; ++i) {
        // Writer t owns strip t of every row: the rows are shared, the blocks are not.
        u64 row = random() % rows;
        u32 start = static_cast<u32>(random() % df);
        u32 count = 1 + static_cast<u32>(random() % (df - start));
        EXPECT_EQ(write(row * unit_.blocks_per_row + t * df + start, count, 1000 * t + i), 0);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(first_inconsistent_row(), -1);
  EXPECT_TRUE(reads_back(0, static_cast<u32>(unit_.blocks_on_volume)));
}

}  // namespace
}  // namespace maptest
