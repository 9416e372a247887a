// The trace log: off in this build (events print instead), and its ring,
// dump and start index when a ring is given.
#include <string>
#include <vector>

#include "console.h"
#include "resource/trace.h"

namespace {

using Trace = utiltest::ConsoleTest;

TEST_F(Trace, WithoutARingEventsInTheMaskArePrinted) {
  EXPECT_EQ(debug_trace_init_log(), 0);
  EXPECT_EQ(debug_trace_log_buffer, nullptr);
  // 0x2088D has bits 0x1, 0x4 and 0x8 set and 0x2 clear, which decides what the three events below
  // may print.
  EXPECT_EQ(debug_trace_log_mask, 0x2088Du);
  debug_trace_log_evt(0x1, "event %u of %u\n", 1, 2, 0, 0, 0, 0);
  debug_trace_log_evt(0x2, "not in the mask\n", 0, 0, 0, 0, 0, 0);
  debug_trace_log_evt(0x8, nullptr, 0, 0, 0, 0, 0, 0);
  const std::string bug = "BUG BUG: attempt to log event with TRACE disabled via compile option!\n";
  // Each of the three calls prints the notice, even the masked one, so it comes before the mask
  // test. Only the first call adds text: 0x2 is masked out, and 0x8 has a null format.
  EXPECT_EQ(output(), bug + "event 1 of 2\n" + bug + bug);
  debug_trace_dump_log(0, ~0ull, 0, nullptr);
  // output() returns only what was printed since its last call, so the event lines are not
  // expected again.
  EXPECT_EQ(output(), "\n Debug Trace Log Disabled !!!\n");
}

class TraceRing : public Trace {
 protected:
  void SetUp() override {
    Trace::SetUp();
    // The ring gets its full size before data() is taken, because a later resize could move the
    // entries and leave the global pointer stale.
    ring_.resize(DEBUG_TRACE_LOG_ENTRIES);
    debug_trace_log_buffer = ring_.data();
  }
  // The pointer is global and ring_ dies with the fixture; left set, it would dangle into the next
  // test.
  void TearDown() override { debug_trace_log_buffer = nullptr; }
  std::vector<debug_trace_log_entry> ring_;
};

TEST_F(TraceRing, RecordsFiltersAndDumps) {
  kernel_.skip(2000);
  debug_trace_log_evt(0x1, "Drive %u Online\n", 3, 0, 0, 0, 0, 0);
  debug_trace_log_evt(0x4, "cache flush %u\n", 9, 0, 0, 0, 0, 0);
  debug_trace_log_evt(0x2, "masked out\n", 0, 0, 0, 0, 0, 0);
  kernel_.skip(3000);
  debug_trace_log_evt(0x1 | DEBUG_TRACE_ALSO_PRINT, "drive %u offline\n", 4, 0, 0, 0, 0, 0);
  EXPECT_EQ(debug_trace_log_buffer_index, 3u);
  EXPECT_EQ(ring_[0].task, 0xFF);  // logged outside the tasks
  EXPECT_EQ(ring_[0].interrupts_enabled, 1);
  std::string out = output();
  EXPECT_NE(out.find("\ndrive 4 offline\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Drive 3 Online"), std::string::npos) << out;

  // "?" matches any character, case is ignored; the time filter drops the
  // flush logged before the skip.
  debug_trace_dump_log(0, 0x1, 0, "DRIVE ? o");
  out = output();
  EXPECT_NE(out.find("trace_log_entries=3, next_log_index=3, log_mask=0x000000000002088D, "
                     "show_mask=0x0000000000000001, log_time(seconds)=3\n--- start of log dump ---\n"),
            std::string::npos)
      << out;
  // Times come from the ring entries, as their values are not fixed here. Task 0xFF is shown as
  // -1, its value as a signed byte.
  char line0[64], line2[64];
  snprintf(line0, sizeof line0, "[000] [%10u] (t-1 iE) Drive 3 Online\n", ring_[0].time);
  snprintf(line2, sizeof line2, "[002] [%10u] (t-1 iE) drive 4 offline\n", ring_[2].time);
  // Joining the two lines proves that entry 1 was skipped, since its type 0x4 is outside the show
  // mask 0x1.
  EXPECT_NE(out.find(std::string(line0) + line2 + "--- end of log dump ---\n"), std::string::npos) << out;
  EXPECT_EQ(last_output_log_buffer_index, 3u);

  // The mask passes everything, so only the time can drop the flush. An entry logged exactly at
  // the given time is kept.
  debug_trace_dump_log(0, ~0ull, ring_[2].time, nullptr);
  out = output();
  EXPECT_EQ(out.find("cache flush"), std::string::npos) << out;
  EXPECT_NE(out.find("drive 4 offline"), std::string::npos) << out;
  // The text filter sees the formatted line: "flush 9" does not occur in the format "cache flush
  // %u".
  debug_trace_dump_log(1, 0x4, 0, "flush 9");
  EXPECT_NE(output().find("[001]"), std::string::npos);
}

TEST_F(TraceRing, IndexWrapsAndStartIndexCountsBack) {
  EXPECT_EQ(calc_trace_log_start_idx(0), 0u);
  EXPECT_EQ(calc_trace_log_start_idx(5), 0u);  // not wrapped: from the start
  // Starting at the last slot makes the next two events straddle the end: one fills it and sets
  // the wrapped flag, the other goes to slot 0.
  debug_trace_log_buffer_index = DEBUG_TRACE_LOG_ENTRIES - 1;
  debug_trace_log_evt(0x1, "last\n", 0, 0, 0, 0, 0, 0);
  debug_trace_log_evt(0x1, "first again\n", 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(debug_trace_log_buffer_index, 1u);
  EXPECT_EQ(debug_trace_log_wrapped, 1);
  EXPECT_STREQ(ring_[DEBUG_TRACE_LOG_ENTRIES - 1].format, "last\n");
  EXPECT_STREQ(ring_[0].format, "first again\n");

  // With the index at 1 and the ring wrapped, the start is 1 - n modulo the ring size: 10 back
  // gives size - 9, and 0 gives slot 1, the oldest.
  struct Case {
    u32 n, start;
  } cases[] = {
      {0, 1},
      {1, 0},
      {2, DEBUG_TRACE_LOG_ENTRIES - 1},
      {10, DEBUG_TRACE_LOG_ENTRIES - 9},
      {1 + DEBUG_TRACE_LOG_ENTRIES, 0},  // a whole ring back stays inside it
  };
  for (const auto& c : cases) EXPECT_EQ(calc_trace_log_start_idx(c.n), c.start) << c.n;

  output();
  // Two back is the last slot, so the dump must cross the end of the ring and print in logging
  // order, not slot order.
  debug_trace_dump_log(calc_trace_log_start_idx(2), ~0ull, 0, nullptr);
  std::string out = output();
  size_t last = out.find("last\n"), first = out.find("first again\n");
  ASSERT_NE(last, std::string::npos) << out;
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_LT(last, first);
}

}  // namespace
