// The background process list and the firmware's own pauses, without a
// machine: handlers run newest first until one asks to run again, a cancel
// finds an entry on the list or the one running, pauses of overlapping
// callers nest, and taking over as the primary controller starts the
// background state afresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "bkgnd/housekeeping.h"
#include "ris/ris_services.h"
#include "support/firmware_unit.h"

namespace {

std::vector<std::string> g_calls;
s32 g_again_left;

s32 record_and_finish(u64 p) {
  g_calls.push_back("finish " + std::to_string(p));
  return 0;
}
s32 record_and_repeat(u64 p) {
  g_calls.push_back("repeat " + std::to_string(p));
  return g_again_left-- > 0 ? 40 : 0;
}
s32 cancel_itself(u64 p) {
  g_calls.push_back("cancel " + std::to_string(p));
  EXPECT_EQ(bknd_process_cancel(cancel_itself, p), 0u) << "the running entry is found";
  return 10;  // would run again, but it was cancelled
}

class ProcessList : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(zkplat::Clock::kJump);
    g_calls.clear();
    g_again_left = 0;
  }
  void TearDown() override {
    while (bknd_process_cancel(record_and_finish, 1) == 0) {
    }
    zktest::FirmwareUnitTest::TearDown();
  }
};

TEST_F(ProcessList, RunsNewestFirstUntilAnEntryAsksToRunAgain) {
  ASSERT_EQ(bkgnd_process_schedule(record_and_finish, 1), 0u);
  ASSERT_EQ(bkgnd_process_schedule(record_and_repeat, 2), 0u);
  ASSERT_EQ(bkgnd_process_schedule(record_and_finish, 3), 0u);
  g_again_left = 2;

  bknd_process_run();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"finish 3", "repeat 2"}));
  cli_bkgnd_process(0, nullptr, nullptr);
  EXPECT_TRUE(klog_has("Run Count: 0 Remaining: 40%")) << "the entry that runs again is listed first";

  g_calls.clear();
  bknd_process_run();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"repeat 2"})) << "it keeps the entry behind it from running";
  g_calls.clear();
  bknd_process_run();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"repeat 2", "finish 1"}));
  g_calls.clear();
  bknd_process_run();
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(ProcessList, CancelTakesAListedEntryOrTheRunningOneAndNothingElse) {
  EXPECT_EQ(bknd_process_cancel(record_and_finish, 7), 0xFFFFFFFFu) << "not on the list";
  ASSERT_EQ(bkgnd_process_schedule(record_and_finish, 7), 0u);
  EXPECT_EQ(bknd_process_cancel(record_and_finish, 8), 0xFFFFFFFFu) << "another private value";
  EXPECT_EQ(bknd_process_cancel(record_and_finish, 7), 0u);
  bknd_process_run();
  EXPECT_TRUE(g_calls.empty());

  // A handler cancelled while it runs is not run again, whatever it asks.
  ASSERT_EQ(bkgnd_process_schedule(cancel_itself, 9), 0u);
  bknd_process_run();
  bknd_process_run();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"cancel 9"}));
  EXPECT_EQ(bknd_process_cancel(cancel_itself, 9), 0xFFFFFFFFu) << "it left the list";
}

class Pauses : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override { start_kernel(zkplat::Clock::kJump); }
};

TEST_F(Pauses, OverlappingSuspendsKeepThePauseUntilTheLastResume) {
  // The background task was never started: nothing acknowledges, and the
  // suspends return at once.
  background_suspend();
  background_suspend();
  EXPECT_EQ(background_pause, 1);
  background_resume();
  EXPECT_EQ(background_pause, 1) << "the second suspender still holds the pause";
  background_resume();
  EXPECT_EQ(background_pause, 0);
  background_resume();
  EXPECT_EQ(background_pause, 0) << "a resume without a suspend does nothing";
  background_suspend();
  EXPECT_EQ(background_pause, 1) << "no count was lost below zero";
  background_resume();
  EXPECT_EQ(background_pause, 0);
}

TEST_F(Pauses, TheBackgroundTaskDoesNotWaitForItself) {
  std::atomic<bool> returned{false};
  run_task(TASK_BKGND, [&] {
    background_suspend();
    returned = true;
    background_resume();
  });
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(background_paused, 0) << "nothing acknowledged";
}

// Half-way through a monitor pass, with a blink and a host pause in force:
// the pass starts again from drive 0 and the rest is cleared.
TEST_F(Pauses, TakingOverAsPrimaryStartsTheBackgroundStateAfresh) {
  bmp_physical_drive = 5;
  mon_perf_running = 1;
  mon_perf_needed = 0;
  blink_data.duration = 100;
  blink_data.drive[3] = 1;
  host_background_pause = 1;
  background_assume_primary();
  EXPECT_EQ(bmp_physical_drive, 0u);
  EXPECT_EQ(mon_perf_running, 0);
  EXPECT_EQ(mon_perf_needed, 1);
  EXPECT_EQ(blink_data.duration, 0u);
  EXPECT_EQ(blink_data.drive[3], 0);
  EXPECT_EQ(host_background_pause, 0);
}

}  // namespace
