// Console print: time prefixes, level words and counters, muting, the
// kernel-log switch, line limits and the "uart" command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_util.h"
#include "kernel/atomic.h"
#include "kernel/completion.h"
#include "kernel/sched.h"
#include "resource/rtc.h"
#include "zkplat/kernel.h"

namespace {

using zktest::drain_sob;
using zktest::drain_sob_lines;
using zktest::uart_command;

// Checks what console printing leaves in the output ring and in the kernel log. Each test prints
// through UART_Print, the level calls or the uart command, then drains the ring and compares whole
// lines, in which a line feed comes out as carriage return and line feed. Clock, mute, delay,
// counters and the kernel-log switch are global state that the tests set and read directly. Two
// tests print from several kernel threads at once, to check that no count is lost and no line is
// split.
constexpr u32 kMarch3 = (2024u << 16) | (3u << 8) | 3u;  // year, month, day bytes from high to low
// Seconds since midnight: 50400 + 300 + 9 = 50709, printed as 14:05:09.
constexpr u32 k140509 = 14 * 3600 + 5 * 60 + 9;

class Console : public ::testing::Test {
 protected:
  // Each test object brings its own kernel. Exact counter values, and the missing prefix on the
  // very first text, rely on that fresh start.
  zkplat::Kernel kernel_;
  bool klog_has(const std::string& s) { return kernel_.klog().contains(s); }
};

TEST_F(Console, PrefixOnlyAtLineStartAndOnlyOnceTheClockIsSet) {
  rtc_ymd = kMarch3;
  rtc_hms = k140509;
  // The very first text after load has no line behind it, so no prefix.
  EXPECT_EQ(UART_Print("first\n"), 6);
  // A line printed in pieces gets one prefix, on its first piece.
  EXPECT_EQ(UART_Print("abc"), 17 + 3);
  // The return value counts prefix and text, 17 + 3 for the piece before. This piece continues an
  // open line, so it is 4; the carriage return added in the ring is not counted.
  EXPECT_EQ(UART_Print("def\n"), 4);
  UART_Print("x=%d", 1);
  UART_Print(" y=%d", 2);
  UART_Print("\n");
  UART_disable_timestamps();
  EXPECT_FALSE(UART_timestamps_enabled());
  UART_Print("plain\n");
  UART_enable_timestamps();
  rtc_ymd = 0;  // a clock never set gives no prefix
  UART_Print("unset\n");
  // The year is left at zero, yet the date word as a whole is nonzero, which is enough for a
  // prefix. 86399 is the last second of a day.
  rtc_ymd = (12u << 8) | 31u;
  rtc_hms = 86399;
  UART_Print("late\n");

  std::vector<std::string> want = {"first\r\n",
                                   "[03/03 14:05:09] abcdef\r\n",
                                   "[03/03 14:05:09] x=1 y=2\r\n",
                                   "plain\r\n",
                                   "unset\r\n",
                                   "[12/31 23:59:59] late\r\n"};
  EXPECT_EQ(drain_sob_lines(), want);
}

TEST_F(Console, GenerateTimestampIsBoundedAndTerminated) {
  char buf[32];
  // The filler shows which bytes a call wrote and which it left alone.
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(generate_timestamp(buf, sizeof buf), 0u);  // clock not set
  EXPECT_STREQ(buf, "");
  rtc_ymd = kMarch3;
  rtc_hms = k140509;
  EXPECT_EQ(generate_timestamp(buf, sizeof buf), 17u);
  EXPECT_STREQ(buf, "[03/03 14:05:09] ");
  memset(buf, '#', sizeof buf);
  // The size includes the terminator: 5 leaves room for four characters, and the result is what
  // was stored, not the 17 wanted.
  EXPECT_EQ(generate_timestamp(buf, 5), 4u);  // a short field still gets its zero
  EXPECT_STREQ(buf, "[03/");
  EXPECT_EQ(buf[5], '#');
  // With size 0 not even a terminator may be written, so the bracket from the call before is still
  // there.
  EXPECT_EQ(generate_timestamp(buf, 0), 0u);
  EXPECT_EQ(buf[0], '[');
}

TEST_F(Console, LevelWordsAndWhichLevelsCount) {
  struct Case {
    int (*print)(const char*, ...);
    const char* line;
  };
  const Case cases[] = {
      {sob_error, "ERROR: disk 7 gone\r\n"},
      {sob_alert, "ALERT: disk 7 gone\r\n"},
      {sob_warning, "WARNING: disk 7 gone\r\n"},
      {sob_info, "INFO: disk 7 gone\r\n"},
  };
  for (const auto& c : cases) {
    c.print("disk %d gone\n", 7);
    EXPECT_EQ(drain_sob(), c.line);
  }
  // A nonzero first argument means failure. The 20 is 8 for the word, colon and space plus 12 for
  // the text with its line feed.
  EXPECT_EQ(sob_passfail(1, "Memory %s\n", "test"), 20);
  EXPECT_EQ(drain_sob(), "FAILED: Memory test\r\n");
  sob_passfail(0, "Memory %s\n", "test");
  EXPECT_EQ(drain_sob(), "PASSED: Memory test\r\n");

  // Starting at 9 shows that the call overwrites the fields instead of adding to them. The INFO,
  // FAILED and PASSED lines above raise none of the three counts.
  sob_message_counters c{9, 9, 9};
  EXPECT_EQ(get_sob_message_counters(&c), 0);
  EXPECT_EQ(c.alerts, 1);
  EXPECT_EQ(c.errors, 1);
  EXPECT_EQ(c.warnings, 1);
  EXPECT_EQ(get_sob_message_counters(nullptr), 1);
}

TEST_F(Console, CountersStopAt255) {
  // 300 goes past the ceiling on purpose: a byte that wrapped would show 300 - 256 = 44.
  for (int i = 0; i < 300; ++i) sob_error("e\n");
  sob_warning("w\n");
  sob_message_counters c{};
  get_sob_message_counters(&c);
  EXPECT_EQ(c.errors, 255);
  EXPECT_EQ(c.alerts, 0);
  EXPECT_EQ(c.warnings, 1);
  // Empties the ring of the printed lines, so the next drain holds only the command's answer.
  drain_sob();
  uart_command({"counters"});
  EXPECT_EQ(drain_sob(), "Since reset: 0 alerts, 255 errors, 1 warnings\r\n");
}

// Several tasks print at once.
struct Printers {
  // Printers still running; the one that brings it to zero signals done.
  atomic_t left;
  completion done;
};
constexpr int kThreads = 6;
constexpr int kEach = 40;  // 6 x 40 = 240 per level, below the 255 ceiling

int printer(void* arg) {
  auto* p = static_cast<Printers*>(arg);
  int me = raw_smp_processor_id();
  for (int i = 0; i < kEach; ++i) {
    sob_error("cpu%d error %d\n", me, i);
    sob_warning("cpu%d warning %d\n", me, i);
    sob_alert("cpu%d alert %d\n", me, i);
    sob_info("cpu%d info %d\n", me, i);
  }
  // The atomic decrement lets exactly one thread see zero. Nothing may touch p after the signal,
  // because the waiter's stack frame holding it can then be gone.
  if (atomic_dec_and_test(&p->left)) complete(&p->done);
  return 0;
}

void print_from_several_tasks() {
  // The record lives on this stack frame, so the function must wait for the last printer before
  // returning. Both fields are set up before the first thread starts.
  Printers p;
  atomic_set(&p.left, kThreads);
  init_completion(&p.done);
  for (int t = 0; t < kThreads; ++t) wake_up_process(kthread_create(printer, &p, "printer%d", t));
  wait_for_completion(&p.done);
}

// Each level must come to exactly 240. That is below the ceiling, so a lost increment cannot hide
// behind a counter that has stopped.
TEST_F(Console, NoCountIsLostUnderConcurrentPrinting) {
  print_from_several_tasks();
  sob_message_counters c{};
  get_sob_message_counters(&c);
  EXPECT_EQ(c.errors, kThreads * kEach);
  EXPECT_EQ(c.warnings, kThreads * kEach);
  EXPECT_EQ(c.alerts, kThreads * kEach);
}

// Needs the global lock to exclude under contention: its release must give
// the lock word back with an increment, as a contended taker does, not store
// 1 over a taker's pending give-back (which lets two holders in).
TEST_F(Console, LinesFromConcurrentPrintersNeverInterleave) {
  print_from_several_tasks();
  auto lines = drain_sob_lines();
  // 6 threads x 40 rounds x 4 levels = 960 lines.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach * 4));
  for (const auto& l : lines) {
    int cpu = -1, n = -1;
    // The scan widths of 15 leave one byte in each array for the terminator.
    char word[16] = {}, level[16] = {};
    // All four fields must be filled from the start of the line, so text cut in from another
    // printer fails. The clock is not set here, so no prefix precedes the level word.
    ASSERT_EQ(sscanf(l.c_str(), "%15[A-Z]: cpu%d %15s %d", level, &cpu, word, &n), 4) << l;
    ASSERT_EQ(l.find('\n'), l.size() - 1) << l;  // never two lines merged
  }
}

TEST_F(Console, MutedLinesStillReachTheRingButNotTheKernelLog) {
  raidstack_sob_logging = 1;
  UART_Print("loud line\n");
  uart_command({"mute"});
  EXPECT_EQ(UART_mute_status(), 1u);
  UART_Print("hidden line\n");
  uart_command({"status"});  // answers through the mute
  UART_Print("hidden again\n");
  uart_command({"toggle"});
  EXPECT_EQ(UART_mute_status(), 0u);
  uart_command({"status"});
  // This mutes again, so the unmute after it has something to undo.
  uart_command({"toggle"});
  uart_command({"unmute"});
  UART_Print("audible\n");

  EXPECT_TRUE(klog_has("loud line"));
  EXPECT_FALSE(klog_has("hidden"));
  EXPECT_TRUE(klog_has("The uart is currently muted"));
  EXPECT_TRUE(klog_has("The uart is not currently muted"));
  EXPECT_TRUE(klog_has("audible"));
  // The bypass must not outlast a status answer, or the muted line printed right after it would
  // reach the kernel log.
  EXPECT_EQ(bypass_mute_option, 0u);
  EXPECT_EQ(drain_sob(),
            "loud line\r\nhidden line\r\nThe uart is currently muted\r\nhidden again\r\n"
            "The uart is not currently muted\r\naudible\r\n");
}

TEST_F(Console, KernelLogOnlyWhileSerialOutputLoggingIsOn) {
  EXPECT_EQ(raidstack_sob_logging, 0u);  // off at load
  UART_Print("before switch\n");
  raidstack_sob_logging = 1;
  UART_Print("while on\n");
  sob_error("error while on\n");
  raidstack_sob_logging = 0;
  UART_Print("after switch\n");
  EXPECT_FALSE(klog_has("before switch"));
  EXPECT_TRUE(klog_has("while on"));
  EXPECT_TRUE(klog_has("ERROR: error while on"));
  EXPECT_FALSE(klog_has("after switch"));
  // The switch governs the kernel log alone; the ring gets all four lines. Turning it on does not
  // replay what was printed before.
  EXPECT_EQ(drain_sob(), "before switch\r\nwhile on\r\nERROR: error while on\r\nafter switch\r\n");
}

TEST_F(Console, OverlongLinesAreCutAndStillEndTheLine) {
  rtc_ymd = kMarch3;
  rtc_hms = k140509;
  // Ends a first line, so those that follow get their prefix. It is also lines[0], which makes the
  // total four.
  UART_Print("\n");
  std::string big(400, 'x');
  EXPECT_EQ(UART_Print("%s\n", big.c_str()), 255);
  UART_Print("next\n");
  sob_error("%s\n", big.c_str());
  auto lines = drain_sob_lines();
  ASSERT_EQ(lines.size(), 4u);
  // 255 characters: prefix, x's, and the line feed kept at the end.
  EXPECT_EQ(lines[1], "[03/03 14:05:09] " + std::string(255 - 17 - 1, 'x') + "\r\n");
  EXPECT_EQ(lines[2], "[03/03 14:05:09] next\r\n");
  // The level word comes out of the same 255: 17 + 7 + 230 x's + 1 line feed.
  EXPECT_EQ(lines[3], "[03/03 14:05:09] ERROR: " + std::string(255 - 17 - 7 - 1, 'x') + "\r\n");
  sob_message_counters c{};
  get_sob_message_counters(&c);
  // A line that was cut still counts as one error.
  EXPECT_EQ(c.errors, 1);
}

TEST_F(Console, UartCommandWords) {
  const std::string usage = "Usage: uart [mute|unmute|toggle|status|delay|counters]\r\n";
  uart_command({});
  EXPECT_EQ(drain_sob(), usage);
  uart_command({"loud"});
  EXPECT_EQ(drain_sob(), usage);
  EXPECT_EQ(UART_mute_status(), 0u);

  // stored is the delay after the row has run. An ignored row repeats the value of the row before,
  // so the order of rows matters.
  struct Delay {
    std::vector<std::string> words;
    u32 stored;
  };
  const Delay delays[] = {
      {{"delay", "5"}, 5},
      {{"delay", "1001"}, 5},  // above 1000: ignored
      {{"delay", "1000"}, 1000},
      {{"delay", "4294967301"}, 1000},  // 2^32 + 5 is not 5
      {{"delay", "0x10"}, 16},
      {{"delay"}, 16},  // no number: only reports
  };
  for (const auto& d : delays) {
    uart_command(d.words);
    EXPECT_EQ(uart_delay, d.stored) << d.words.back();
    EXPECT_EQ(drain_sob(), "   uart delay=" + std::to_string(d.stored) + "\r\n");
  }
}

TEST_F(Console, DriveFailureLine) {
  // The request by the low 32 bits of its address.
  phys_req_failure f{reinterpret_cast<void*>(uintptr_t{0x7f3412345678}), 0x28, 0x01, 0x02, 0x02};
  printPhysReqFailure(&f, 5);
  // The two calls build a single line. Higher digits are dropped: 0x1F03 prints as 3 and 0x111 as
  // 11.
  printScsiKCQ(0x1F03, 0x111, 0x00);
  EXPECT_EQ(drain_sob(), "Fatal PR=0x12345678 D005 Op=28 PLErr=01 IopErr=02 S=02 KCQ=3:11:00\r\n");
  EXPECT_STREQ(decodeScsiOpcode(0x28), "");
}

}  // namespace
