// The console's line input: editing and history through the serial
// keyboard, pass-through texts, the context rules of running a line (with
// the low-power timer moved by skips), and the break check.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "halapi/hal_timer.h"
#include "resource/cli_break.h"

namespace {

using Input = clitest::CliUnitTest;

int feed(const std::string& text) { return host_cli_pass_through(text.data(), static_cast<u32>(text.size())); }

const std::string kRubout = "\b \b";

TEST_F(Input, EditingThroughTheSerialKeyboard) {
  struct Case {
    const char* keys;
    std::string echo;     // what the console printed
    const char* ran;      // the line it ran ("" none)
  } cases[] = {
      // DEL, ESC [ D and ctrl-\ erase one character each; an empty line
      // ignores them.
      {"calc 5 + 5\x7f" "6\r", "calc 5 + 5" + kRubout + "6\n", "calc 5 + 6"},
      {"calc 1 + 9\x1b[D" "2\r", "calc 1 + 9" + kRubout + "2\n", "calc 1 + 2"},
      {"\x7f\x1c" "calc 1 + 3\r", "calc 1 + 3\n", "calc 1 + 3"},
      // TAB, other control codes and the right arrow are dropped.
      {"ca\tlc\x01 1 +\x1b[C 4\r", "calc 1 + 4\n", "calc 1 + 4"},
      // CR LF is one line end; so is LF CR; an empty line runs nothing.
      {"\r\n", "\n", ""},
      {"\n\r", "\n", ""},
      {"\r\r", "\n\n", ""},
  };
  for (const Case& c : cases) {
    out();
    type(c.keys);
    poll_in_task();
    std::string said = out();
    EXPECT_EQ(said.substr(0, c.echo.size()), c.echo) << c.keys;
    EXPECT_EQ(cli_command_ready, 0) << c.keys;
    if (*c.ran) {
      EXPECT_EQ(last_line(), c.ran) << c.keys;
    }
  }
}

TEST_F(Input, HistoryRecallsEarlierLinesRoundTheRing) {
  for (int i = 0; i < 3; ++i) {
    type("calc " + std::to_string(i) + " + 0\r");
    poll_in_task();
  }
  EXPECT_EQ(cmd_history_idx_current, 3u);
  type("\r");  // an empty line is not kept
  poll_in_task();
  EXPECT_EQ(cmd_history_idx_current, 3u);
  out();
  // Up shows the line before; the shown text is erased first.
  type("xy\x1b[A");
  poll_in_task();
  EXPECT_EQ(out(), "xy" + kRubout + kRubout + "calc 2 + 0");
  type("\x1b" "A\r");  // ESC A is up too
  poll_in_task();
  EXPECT_EQ(last_line(), "calc 1 + 0");
  // From slot 0 up goes to slot 19; recalling the slot being edited shows an
  // empty line; down from 19 goes to 0.
  cmd_history_idx_scroll = 0;
  strcpy(cli_command_buffers[19], "calc 19 + 0");
  type("\x1b[A");
  poll_in_task();
  EXPECT_EQ(cmd_history_idx_scroll, 19u);
  EXPECT_EQ(std::string(cli_command_buffer), "calc 19 + 0");
  type("\x1b[B");
  poll_in_task();
  EXPECT_EQ(cmd_history_idx_scroll, 0u);
  cmd_history_idx_scroll = cmd_history_idx_current;
  type("\x1b[B\x1b[A");
  poll_in_task();
  EXPECT_EQ(cli_buf_idx, 0u);
}

// A line longer than the console keeps loses its tail: it is refused at its
// end rather than run without it, and the next line is whole again.
TEST_F(Input, ALineLongerThan255CharactersIsRefused) {
  type("calc 1 + " + std::string(246, '0') + "5\r");
  poll_in_task();
  std::string said = out();
  EXPECT_EQ(said.find(std::string(247, '0')), std::string::npos) << "dropped characters are not echoed";
  EXPECT_TRUE(said.ends_with("0\nLine longer than 255 characters; it is not run\n")) << said;
  EXPECT_EQ(cli_command_ready, 0);
  type("calc 1 + " + std::string(245, '0') + "5\r");
  poll_in_task();
  EXPECT_TRUE(out().ends_with("1(0x1) + 5(0x5) = 6(0x6)\n"));
  // The vendor hook refuses such a text whole.
  std::string text = "calc 1 + " + std::string(246, '0') + "5\n";
  EXPECT_EQ(cli_pass_through_vendor(text.data()), 1);
  EXPECT_EQ(cli_console_busy(), 0u);
}

// An escape sequence never takes a line end, nor the first character of
// the next pass-through text.
TEST_F(Input, AnEscapeEndsWithItsLineAndItsText) {
  ASSERT_EQ(feed("calc 1 + 1\x1b\n"), 0);
  poll_in_task();
  EXPECT_EQ(out(), "calc 1 + 1\n1(0x1) + 1(0x1) = 2(0x2)\n");
  poll_in_task();
  ASSERT_EQ(feed("calc 2 + 2\x1b"), 0);
  poll_in_task();
  poll_in_task();
  ASSERT_EQ(feed("[\n"), 0);
  poll_in_task();
  EXPECT_EQ(out(), "calc 2 + 2[\n(invalid numeric value '2[' treated as 0)\n"
                   "   Usage:  calc <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%,d*,d/)> <integer2>\n");
}

TEST_F(Input, PassThroughTextsFeedTheEditorOneLineAtATime) {
  ASSERT_EQ(feed("calc 1 + 1\r\ncalc 2 + 2\nno end"), 0);
  // Still being fed: every path refuses another text.
  EXPECT_EQ(feed("x\n"), -1);
  char vendor[] = "calc 3 + 3\n";
  EXPECT_EQ(cli_pass_through_vendor(vendor), 2);
  EXPECT_EQ(cli_pass_through_vendor(nullptr), 1);
  out();
  poll_in_task();
  EXPECT_EQ(out(), "calc 1 + 1\n1(0x1) + 1(0x1) = 2(0x2)\n");
  poll_in_task();
  EXPECT_EQ(out(), "calc 2 + 2\n2(0x2) + 2(0x2) = 4(0x4)\n");
  // A text without a line end is echoed and waits for one.
  poll_in_task();
  EXPECT_EQ(out(), "no end");
  EXPECT_EQ(cli_pass_thru_command_ready, 0);
  EXPECT_EQ(cli_console_busy(), 0u);
  EXPECT_EQ(cli_pass_through_vendor(vendor), 0);
  poll_in_task();
  EXPECT_EQ(out(), "calc 3 + 3\n   Unknown CLI command, no\n");

  // The feed ends when the console reads the text's end, at its next poll.
  EXPECT_EQ(cli_pass_thru_command_ready, 1);
  poll_in_task();
  // Bytes above 127 are signed characters on this path: dropped, CSI too.
  ASSERT_EQ(feed("calc 4\x9b\xff + 4\n"), 0);
  poll_in_task();
  EXPECT_EQ(out(), "calc 4 + 4\n4(0x4) + 4(0x4) = 8(0x8)\n");
  // At most 255 bytes from the host.
  poll_in_task();
  std::string longest(255, 'y');
  EXPECT_EQ(host_cli_pass_through(longest.c_str(), 256), -1);
  EXPECT_EQ(host_cli_pass_through(longest.c_str(), 255), 0);
}

// Writers racing for the feed: one gets it, the others are refused, and the
// text fed is that one's whole.
TEST_F(Input, OneOfRacingWritersGetsTheFeed) {
  ASSERT_EQ(feed("//\n"), 0);  // the feed's buffer is taken once, up front
  poll_in_task();
  poll_in_task();
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(cli_console_busy(), 0u);
    constexpr int kWriters = 4;
    std::atomic<int> ready{0}, accepted{0}, winner{-1};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        std::string text = "calc " + std::to_string(w) + " + 0\n";
        ++ready;
        while (ready < kWriters) std::this_thread::yield();
        if (feed(text) == 0) {
          ++accepted;
          winner = w;
        }
      });
    }
    for (auto& t : writers) t.join();
    ASSERT_EQ(accepted, 1);
    out();
    poll_in_task();
    poll_in_task();
    std::string n = std::to_string(winner.load());
    EXPECT_EQ(out(), "calc " + n + " + 0\n" + n + "(0x" + n + ") + 0(0x0) = " + n + "(0x" + n + ")\n");
  }
}

TEST_F(Input, LinesRunInTheContextTheirFirstCharacterAsksFor) {
  // The test's own thread is no firmware task: it polls as the heartbeat
  // does, in timer context.
  ASSERT_EQ(feed("!calc 1 + 1\n"), 0);
  poll_in_task();
  EXPECT_EQ(cli_command_ready, 1);  // a "!" line never runs in a task
  out();
  check_for_cli_input();
  EXPECT_EQ(out(), "1(0x1) + 1(0x1) = 2(0x2)\n");
  EXPECT_EQ(cli_command_forced, 0);

  // An ordinary line waits in timer context; after 15 seconds the console
  // offers, once, to force or discard it.
  const char* prompt = "**Bkgnd hasn't started CLI command! (F)orce, (D)iscard, or keep waiting.\n";
  check_for_cli_input();  // takes the end of the text
  ASSERT_EQ(feed("calc 2 + 2\n"), 0);
  check_for_cli_input();
  EXPECT_EQ(out(), "calc 2 + 2\n");
  kernel_->skip(14000);
  check_for_cli_input();
  EXPECT_EQ(out(), "");
  kernel_->skip(1100);
  check_for_cli_input();
  check_for_cli_input();
  EXPECT_EQ(out(), prompt);
  // Another key keeps it waiting; "f" forces it here.
  type("x");
  check_for_cli_input();
  EXPECT_EQ(cli_command_ready, 1);
  type("F");
  check_for_cli_input();
  EXPECT_EQ(out(), std::string("Forcing CLI command in Timer/ISR context!\n") + "2(0x2) + 2(0x2) = 4(0x4)\n");

  // "d" discards it; a task then has nothing to run.
  check_for_cli_input();
  ASSERT_EQ(feed("calc 3 + 3\n"), 0);
  check_for_cli_input();
  kernel_->skip(15100);
  check_for_cli_input();
  type("d");
  check_for_cli_input();
  EXPECT_EQ(out(), std::string("calc 3 + 3\n") + prompt + "CLI command discarded!\n");
  poll_in_task();
  EXPECT_EQ(out(), "");
  EXPECT_EQ(cli_console_busy(), 0u);

  // A forced line refuses what must not run there.
  ASSERT_EQ(feed("!test erase pattern=1 pdrive=0\n"), 0);
  check_for_cli_input();
  EXPECT_EQ(out(), "!test erase pattern=1 pdrive=0\n   Sorry that CLI command is disallowed in lock-up & ISR context\n");
}

TEST_F(Input, BreakStopsOutputAndXoffPausesIt) {
  // Line ends and XON let output go on.
  type("\r\n\x11");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cli_check_break_requested(), 0);
  // XOFF holds it until the next key, at most 3 seconds; XON resumes.
  type("\x13\x11");
  EXPECT_EQ(cli_check_break_requested(), 0);
  u32 before = HAL_API_Timer_ReadLPTimer();
  type("\x13");
  EXPECT_EQ(cli_check_break_requested(), 0);
  EXPECT_GE(HAL_API_Timer_ReadLPTimer() - before, 300000u);
  EXPECT_EQ(out(), "");
  // Any other key stops it until the next line is parsed.
  type("\x13q");
  EXPECT_EQ(cli_check_break_requested(), 1);
  EXPECT_EQ(out(), "***Output stopped by serial input***\n");
  EXPECT_EQ(cli_check_break_requested(), 1);
  line("//");
  EXPECT_EQ(cli_check_break_requested(), 0);
  cli_request_break();
  EXPECT_EQ(cli_check_break_requested(), 1);
}

}  // namespace
