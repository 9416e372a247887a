// RAID 1, RAID 1+0 and n-way mirrors: every copy is written, reads come
// back from one copy chosen by load, and a write holds its range until its
// last copy is written.
#include <gtest/gtest.h>

#include <random>

#include "mapping/mapping_fixture.h"
#include "raid/mapped_request.h"
#include "raid/mirror_balance.h"
#include "raid/stripe_lock.h"

namespace maptest {
namespace {

using Mirror = MappingTest;

// The name becomes the test's suffix through the generator below. The layout goes to use()
// unchanged.
struct MirrorCase {
  const char* name;
  UnitLayout layout;
};

// MappingTest is already a fixture, so only the parameter interface is added to it.
class MirrorLevels : public MappingTest, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(MirrorLevels, EveryCopyHoldsWhatWasWrittenAndItReadsBack) {
  use(GetParam().layout);
  std::mt19937 random(11);
  const u64 size = unit_.blocks_on_volume;
  for (u32 i = 0; i < 12; ++i) {
    u64 block = random() % size;
    // The count stays within the volume: block is at most size - 1, so the modulus is at least 1
    // and the range ends at size or before.
    u32 count = 1 + static_cast<u32>(random() % std::min<u64>(size - block, 1500));
    // The first round replaces the random range with the volume's last block alone, the edge that
    // random ranges seldom hit.
    if (i == 0) block = size - 1, count = 1;
    ASSERT_EQ(write(block, count, 100 + i, 1 + random() % 4), 0) << block << "+" << count;
    EXPECT_TRUE(reads_back(block, count, 1 + random() % 4)) << block << "+" << count;
  }
  EXPECT_TRUE(reads_back(0, static_cast<u32>(size)));
  // A read returns one copy only, so a copy that missed a write could go unnoticed above; this
  // compares them directly.
  EXPECT_TRUE(copies_equal());
}

// Drives divided by data drives gives the copies: 2/1 and 4/2 make two, 6/2 makes three.
INSTANTIATE_TEST_SUITE_P(Levels, MirrorLevels,
                         ::testing::Values(MirrorCase{"raid1", {FT_RAID1, 2, 1, 128, 1, 0, 0, 0, 2048}},
                                           MirrorCase{"raid10", {FT_RAID1, 4, 2, 64, 1, 0, 0, 16, 2048}},
                                           MirrorCase{"nway", {FT_NWAY, 6, 2, 128, 1, 0, 0, 0, 2048}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mirror, AWriteHoldsItsRangeUntilEveryCopyIsWritten) {
  use({FT_NWAY, 3, 1, 128});
  // Commands now stay outstanding until complete() finishes them one at a time, which lets the
  // test look at the state between copies.
  adapter_->set_mode(zktest::TestAdapter::Mode::Hold);
  std::vector<u8> data(8 * kBlock, 0x5A);
  Done done;
  logical_request* l = logical(0x30, 40, 8, data.data(), 1, &done);
  {
    OS_global_lock_guard g;
    map(l);
  }
  ASSERT_EQ(adapter_->outstanding(), 3u);
  // Blocks 40 to 47 lie inside the first 128-block strip, so one lock covers the write on all
  // three drives.
  EXPECT_EQ(locked_stripes, 1u);
  // A read of the range waits behind the write.
  std::vector<u8> back(8 * kBlock);
  Done read_done;
  // Blocks 44 and 45 fall inside the range being written, so this read has to wait.
  logical_request* r = logical(0x20, 44, 2, back.data(), 1, &read_done);
  {
    OS_global_lock_guard g;
    map(r);
  }
  EXPECT_EQ(adapter_->outstanding(), 3u);
  ASSERT_TRUE(adapter_->complete());
  ASSERT_TRUE(adapter_->complete());
  // Two of three copies are written: the range must still be locked and the host not yet answered.
  EXPECT_EQ(locked_stripes, 1u);
  EXPECT_EQ(done.count, 0u);
  ASSERT_TRUE(adapter_->complete());
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return done.count == 1; }));
  // Checked without waiting, so the lock must be gone by the time the write's completion is seen.
  EXPECT_EQ(locked_stripes, 0u);
  // Now the read goes out.
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return adapter_->outstanding() == 1; }));
  ASSERT_TRUE(adapter_->complete());
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return read_done.count == 1; }));
  EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 2 * kBlock), std::vector<u8>(2 * kBlock, 0x5A));
}

TEST_F(Mirror, AReadGoesToTheCopyWithLessWork) {
  use({FT_RAID1, 2, 1, 128});
  adapter_->set_mode(zktest::TestAdapter::Mode::Hold);
  std::vector<u8> buffer(64 * kBlock);
  Done a, b;
  {
    OS_global_lock_guard g;
    map(logical(0x20, 0, 8, buffer.data(), 1, &a));
  }
  // Either copy may serve the first read; the test only needs to know which one is now busy.
  u8 first = static_cast<u8>(adapter_->last_sent().drive);
  {
    OS_global_lock_guard g;
    map(logical(0x20, 1000, 8, buffer.data(), 1, &b));
  }
  EXPECT_NE(adapter_->last_sent().drive, first) << "the busy copy is passed over";
  // Both held reads are finished here, while the buffer and the Done records they use still exist.
  while (adapter_->complete()) {
  }
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return a.count == 1 && b.count == 1; }));
}

TEST_F(Mirror, CopiesOnSolidStateDrivesTakeReadsInTurn) {
  use({FT_NWAY, 3, 1, 128});
  unit_.drive_type_mix = 5;  // solid-state SAS
  ASSERT_EQ(write(0, 8, 2), 0);
  media_->clear_log();
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(reads_back(0, 8));
  std::vector<int> drives;
  for (const DriveCommand& d : media_->log()) drives.push_back(d.drive);
  // Six reads make two full turns over three copies, so the next turn starts at drive 0 again.
  EXPECT_EQ(drives, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  unit_.unit_drive_state[1] = 1;  // a copy that cannot be read is passed over
  unit_.volume_state = VOL_STATE_DEGRADED;
  media_->clear_log();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(reads_back(0, 8));
  drives.clear();
  for (const DriveCommand& d : media_->log()) drives.push_back(d.drive);
  EXPECT_EQ(drives, (std::vector<int>{0, 2, 0, 2}));
}

TEST_F(Mirror, AForcedCopyThatCannotBeReadGivesWayToTheNormalChoice) {
  use({FT_RAID1, 2, 1, 128});
  ASSERT_EQ(write(0, 16, 9), 0);
  IoPathVars.diags_options |= DIAGS_READ_SECOND_COPY;
  media_->clear_log();
  EXPECT_TRUE(reads_back(0, 16));
  EXPECT_EQ(media_->log().back().drive, 1) << "the forced copy";
  unit_.unit_drive_state[1] = 1;
  unit_.volume_state = VOL_STATE_DEGRADED;
  media_->clear_log();
  EXPECT_TRUE(reads_back(0, 16));
  // Calling back() on an empty log is undefined, so the test stops here if no command was sent.
  ASSERT_FALSE(media_->log().empty());
  EXPECT_EQ(media_->log().back().drive, 0) << "the failed copy is not read";
  IoPathVars.diags_options &= ~DIAGS_READ_SECOND_COPY;
}

}  // namespace
}  // namespace maptest
