// The media-error log on a booted machine: a host read that meets a medium
// error logs the drive's block; the background task retests it while the
// host is idle and frees the entry once the block reads, writes and reads
// again, or keeps it marked unfixable. Once a day the background task
// counts the days each redundant volume went without a surface pass.
#include <gtest/gtest.h>

#include "bkgnd/bkgnd.h"
#include "rebuild/rebuild_fixture.h"

namespace {

class MediaErrors : public rebuildtest::RebuildTest {
 protected:
  // A RAID 5 volume written whole; member 0's block at `offset` into its
  // data area cannot be read, and the host reads the volume block it holds
  // while background work is paused.
  void host_meets_bad_block(uint64_t offset) {
    start(zktest::volume_machine(4, 48ull << 20, zkplat::Clock::kJump));
    make("5", "0,1,2", 128, "8M");
    write_whole(21);
    block_ = unit_->drive_offset + offset;
    int64_t lba = volume_block_holding(0, block_);
    for (int tries = 0; tries < 2 && lba < 0; ++tries) lba = volume_block_holding(0, block_ += 128);
    ASSERT_GE(lba, 0);
    ASSERT_EQ(run("background suspend"), "background suspended\n");
    ASSERT_EQ(run("inject 0 " + std::to_string(block_) + " 1 read"), "ok\n");
    EXPECT_TRUE(volume_.reads_back(static_cast<uint64_t>(lba), 1)) << "the other members supply it";
    EXPECT_TRUE(klog_has("Logging media error, D000"));
  }
  const media_error_entry* entry() {
    for (const media_error_entry& e : media_error_log)
      if (e.count && e.drive == 0) return &e;
    return nullptr;
  }
  uint64_t block_ = 0;
};

TEST_F(MediaErrors, ABlockThatReadsAgainLeavesTheLogWhenTheHostIsIdle) {
  host_meets_bad_block(300);
  ASSERT_NE(entry(), nullptr);
  ASSERT_EQ(run("clear 0"), "ok\n");
  ASSERT_EQ(run("background resume"), "background resumed\n");
  ASSERT_TRUE(wait_for("Clear media error D000", 60));
  EXPECT_EQ(entry(), nullptr);
  EXPECT_EQ(get_media_error_count(), 0u);
}

TEST_F(MediaErrors, ABlockThatStillFailsStaysLoggedAsUnfixable) {
  host_meets_bad_block(300);
  ASSERT_EQ(run("background resume"), "background resumed\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return entry() && (entry()->flags & MEF_UNFIXABLE); }));
  run("sleep 5");
  EXPECT_FALSE(klog_has("Clear media error D000"));
  ASSERT_NE(entry(), nullptr);
  EXPECT_EQ(entry()->flags & MEF_RETEST, MEF_RETEST);
}

// The daily step the background task runs once a day (a day of firmware
// time is 8.64 million ticks of the simulator's clock: the step is run
// directly, as the task runs it, once per simulated day).
TEST_F(MediaErrors, ARedundantVolumeWithoutASurfacePassIsReportedWeekly) {
  start(zktest::volume_machine(4, 48ull << 20, zkplat::Clock::kJump));
  make("5", "0,1,2", 128, "4M");
  zktest::HostVolume raid0;
  raid0.make(sim(), "0", "0,1,2", 128, "4M");
  logical_data* r5 = unit_;
  // The task's own passes and daily steps stop here; the first step run
  // below takes in any pass the new volume already finished.
  ASSERT_EQ(run("background suspend"), "background suspended\n");
  bkgnd_daily_surface_bookkeeping();
  r5->byte541 = 0;
  for (int day = 1; day <= 14; ++day) {
    bkgnd_daily_surface_bookkeeping();
    EXPECT_EQ(r5->byte541, day);
    EXPECT_EQ(klog_has("Logical drive U00 has not completed a Surface Analysis pass in 7 days."), day >= 7);
  }
  EXPECT_TRUE(klog_has("Logical drive U00 has not completed a Surface Analysis pass in 14 days."));
  EXPECT_FALSE(klog_has("Logical drive U01 has not completed")) << "a RAID 0 volume counts no days";
  EXPECT_EQ(raid0.ld()->byte541, 0);

  // A completed pass starts the count again and is reported once the unit
  // had gone a week without one.
  r5->surface_words[0] += 1;
  bkgnd_daily_surface_bookkeeping();
  EXPECT_EQ(r5->byte541, 0);
  EXPECT_TRUE(klog_has("Logical drive U00 has completed a surface analysis pass."));
  r5->byte541 = 255;
  bkgnd_daily_surface_bookkeeping();
  EXPECT_EQ(r5->byte541, 245) << "the count wraps below its top";
}

}  // namespace
