// Parity units with a failed member, on records whose drive states and
// flags are set as a drive failure and the controller's settings set them:
// writes whose row lost its parity, and reads of a row whose data strip is
// lost, rebuilt from the rest of the row.
#include <gtest/gtest.h>

#include <algorithm>

#include "mapping/mapping_fixture.h"
#include "support/configuration.h"

namespace maptest {
namespace {

constexpr u8 MSCF_DEGRADED_ROW_READ = 0x08;

class DegradedParity : public MappingTest {
 protected:
  void SetUp() override {
    MappingTest::SetUp();
    zktest::set_configuration_loaded(true);
  }
  void TearDown() override {
    zktest::configuration_image().ctlr.mscf = 0;
    zktest::set_configuration_loaded(false);
    MappingTest::TearDown();
  }
  void fail(std::initializer_list<u8> drives) {
    unit_.volume_state = VOL_STATE_DEGRADED;
    for (u8 d : drives) unit_.unit_drive_state[d] = 1;
  }
  bool sent_to(u8 drive) {
    for (const DriveCommand& c : media_->log())
      if (c.drive == drive) return true;
    return false;
  }
};

TEST_F(DegradedParity, AWriteWhoseRowLostItsParityWritesTheDataAlone) {
  struct Case {
    const char* name;
    UnitLayout layout;
    std::initializer_list<u8> failed;
    size_t commands;  // drive commands of a one-strip write in row 0
  } cases[] = {
      {"raid5", {FT_RAID5, 5, 4, 128}, {4}, 1},
      {"raid51_both_copies", {FT_RAID51, 8, 3, 64}, {3, 7}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.layout);
    fail(c.failed);
    media_->clear_log();
    EXPECT_EQ(write(8, 16, 1), LSTATUS_RECOVERED);
    auto log = media_->log();
    ASSERT_EQ(log.size(), c.commands);
    for (const DriveCommand& d : log) {
      EXPECT_TRUE(d.write);
      EXPECT_EQ(d.lba, 8u);
    }
    EXPECT_TRUE(reads_back(0, 64));
  }
}

TEST_F(DegradedParity, OneLostCopyOfTheParityKeepsTheParityWritten) {
  use({FT_RAID51, 8, 3, 64});
  fail({3});
  media_->clear_log();
  EXPECT_EQ(write(8, 16, 1), LSTATUS_RECOVERED) << "the write to the failed parity drive is left out";
  auto log = media_->log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const DriveCommand& d) { return d.drive == 7 && d.write; }));
}

struct RowReadCase {
  const char* name;
  UnitLayout layout;
  u8 failed;
  u64 block;
  u32 count;
  u64 lost;  // first logical block of the lost strip in the row read
};

class DegradedRowRead : public DegradedParity, public ::testing::WithParamInterface<RowReadCase> {};

TEST_P(DegradedRowRead, AReadCoveringTheLostStripRebuildsItFromTheRow) {
  const RowReadCase& c = GetParam();
  use(c.layout);
  ASSERT_EQ(write(0, static_cast<u32>(unit_.blocks_on_volume), 1), 0);
  fail({c.failed});
  zktest::configuration_image().ctlr.mscf = MSCF_DEGRADED_ROW_READ;
  u32 hits = parity_degraded_read_optimization_hits;

  media_->clear_log();
  u8 status = 0;
  std::vector<u8> got = read(c.block, c.count, 3, &status);
  EXPECT_EQ(status, LSTATUS_RECOVERED);
  EXPECT_EQ(parity_degraded_read_optimization_hits, hits + 1);
  EXPECT_FALSE(sent_to(c.failed));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image_.begin() + c.block * kBlock));

  // What is written to the lost strip lives in the parity alone and comes
  // back the same way.
  EXPECT_EQ(write(c.lost + 10, 20, 2), LSTATUS_RECOVERED);
  EXPECT_FALSE(sent_to(c.failed));
  EXPECT_TRUE(reads_back(c.block, c.count));
}

INSTANTIATE_TEST_SUITE_P(Layouts, DegradedRowRead,
                         ::testing::Values(
                             // Strip 1 (drive 1) whole, strips 0 and 3 in part, strip 2 whole.
                             RowReadCase{"raid5", {FT_RAID5, 5, 4, 128, 1, 0, 0, 0, 512}, 1, 50, 400, 128},
                             // Global row 1 is group 1's first row; drive 4 holds its strip 1.
                             RowReadCase{"raid50", {FT_RAID5, 6, 2, 64, 2, 0, 0, 0, 512}, 4, 128 + 10, 118, 192}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DegradedParity, AReadThatMissesTheLostStripIsReadPieceByPiece) {
  use({FT_RAID5, 5, 4, 128, 1, 0, 0, 0, 512});
  ASSERT_EQ(write(0, 512, 1), 0);
  fail({1});
  zktest::configuration_image().ctlr.mscf = MSCF_DEGRADED_ROW_READ;
  u32 hits = parity_degraded_read_optimization_hits;
  media_->clear_log();
  EXPECT_TRUE(reads_back(256, 200));  // strips 2 and 3
  EXPECT_EQ(media_->log().size(), 2u);
  EXPECT_EQ(parity_degraded_read_optimization_hits, hits);
}

}  // namespace
}  // namespace maptest
