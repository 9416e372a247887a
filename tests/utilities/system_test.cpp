// The utilities on a booted machine: the banner and versions at start-up,
// and the heartbeat keeping the software clock.
#include "support/sim_fixture.h"

#include "cli/uart.h"
#include "tasks/heartbeat.h"
#include "resource/rtc.h"
#include "resource/version.h"

namespace {

using zktest::memory_machine;
using zktest::SimTest;

TEST_F(SimTest, StartUpPrintsTheBannerAndVersions) {
  raidstack_sob_logging = 1;  // console lines to the kernel log from load on
  ASSERT_EQ(boot(memory_machine()), 0);
  for (const char* line : {
           "***** ZK Corvane Controller Firmware *****",
           "Copyright (c) 2015. All rights reserved.",
           "  Firmware version          = 5.00",
           "  Build number              = 0 (standard build)",
           "  Subversion                = ToDo",
           "  Bootblock version         = ",
           "  HAL-PL version            = 1.0.0.0",
           "  Build date & time         = May 13 2015 21:42:50",
       })
    EXPECT_TRUE(klog_has(line)) << line;
  EXPECT_STREQ(fw_version_string, "5.00");
  EXPECT_STREQ(fw_rev_string, "5.00");

  uint64_t mark = kernel().klog().next_seq();
  print_fw_and_rom_info();
  auto lines = kernel().klog().lines_since(mark);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, "  Firmware version          = 5.00");
  EXPECT_EQ(lines[5].text, "  Build date & time         = May 13 2015 21:42:50");
}

// Each heartbeat moves the software clock on by one second, across the
// turn of a year. The heartbeats are counted rather than the firmware time
// that passed, so a busy machine that runs its timer late still agrees.
TEST_F(SimTest, HeartbeatAdvancesTheClockOnceASecond) {
  ASSERT_EQ(boot(memory_machine()), 0);
  auto beats_after = [&](u32 from, u32 n) {
    for (int i = 0; i < 3000 && one_sec_tick < from + n; ++i) kernel().sleep(10);
    return one_sec_tick >= from + n;
  };
  ASSERT_TRUE(beats_after(one_sec_tick, 2));
  EXPECT_EQ(rtc_initialized(), 0u);
  EXPECT_GE(rtc_timestamp(), 1u);  // seconds counted before the clock is set

  ASSERT_EQ(set_rtc(20, 15, 12, 31, 23, 59, 58), RTC_OK);
  u32 set_at = one_sec_tick;
  ASSERT_TRUE(beats_after(set_at, 5));
  u32 beats = one_sec_tick;
  u32 seconds = rtc_hms;
  EXPECT_EQ(rtc_year(), 2016u);
  EXPECT_EQ(rtc_month(), 1u);
  EXPECT_EQ(rtc_day(), 1u);
  // Two seconds to midnight, then one second a beat; a beat may fall
  // between setting the clock and counting, or between the two reads.
  EXPECT_GE(seconds + 3, beats - set_at);
  EXPECT_LE(seconds + 1, beats - set_at);
}

}  // namespace
