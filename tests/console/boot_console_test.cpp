// The console on a booted machine: start-up lines in the kernel log and in
// the console log, and the "uart" command against a running firmware.
#include <algorithm>

#include "console_util.h"
#include "support/sim_fixture.h"

namespace {

using zktest::drain_sob_lines;
using zktest::memory_machine;
using zktest::uart_command;

class ConsoleBoot : public zktest::SimTest {
 protected:
  static bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(ConsoleBoot, StartUpLinesReachTheKernelLogWhileLoggingIsOn) {
  // As the simulator's --klog does: on once the machine (whose kernel puts
  // the module's data back as the program began) exists, before the load.
  sim_ = std::make_unique<zkhost::Simulator>(memory_machine());
  raidstack_sob_logging = 1;
  ASSERT_EQ(sim_->boot(), 0);
  for (const char* l : {"Operating System: Linux", "PASSED: Memory Initialization", "PASSED: HAL API Initialization",
                        "PASSED: Command I/O initialization", "Start Up Complete"})
    EXPECT_TRUE(klog_has(l)) << l;
  // The event notifier's view: whole lines, one per call, even the one
  // printed in three pieces.
  auto lines = drain_sob_lines();
  EXPECT_TRUE(has_line(lines, "Operating System: Linux\r\n"));
  EXPECT_TRUE(has_line(lines, "Start Up Complete\r\n"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Board is ", 0) == 0 && l.find("Rev. ") != std::string::npos && l.ends_with("\r\n");
  }));

  uart_command({"mute"});
  UART_Print("muted after boot\n");
  uart_command({"status"});
  uart_command({"counters"});
  EXPECT_FALSE(klog_has("muted after boot"));
  EXPECT_TRUE(klog_has("The uart is currently muted"));
  lines = drain_sob_lines();
  EXPECT_TRUE(has_line(lines, "muted after boot\r\n"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Since reset: ", 0) == 0; }));
  EXPECT_EQ(run("quit"), "module unloaded\n");
}

TEST_F(ConsoleBoot, WithoutLoggingTheStartUpStaysInTheConsoleLog) {
  ASSERT_EQ(boot(memory_machine("sas")), 0);
  EXPECT_FALSE(klog_has("Operating System: Linux"));
  EXPECT_FALSE(klog_has("Start Up Complete"));
  auto lines = drain_sob_lines();
  EXPECT_TRUE(has_line(lines, "Operating System: Linux\r\n"));
  EXPECT_TRUE(has_line(lines, "Start Up Complete\r\n"));
}

}  // namespace
