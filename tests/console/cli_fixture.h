// Fixture of the console's unit tests: a kernel with the memory pools and no
// booted machine; lines run through the parser or the console poll, keys
// typed at the serial console, and what the console printed read back from
// its log ring without taking it from the ring's reader.
#pragma once

#include <string>

#include "cli/cli.h"
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "support/as_task.h"
#include "support/firmware_unit.h"

namespace clitest {

// The console log from a mark on.
class ConsoleMark {
 public:
  ConsoleMark() : total_(sob.total_written), offset_(sob.write_offset) {}
  std::string since() const {
    uint32_t n = sob.total_written - total_;
    if (n > sob.size) n = sob.size;
    std::string out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<char>(sob.buffer[(offset_ + i) % sob.size]));
    return out;
  }

 private:
  uint32_t total_, offset_;
};

class CliUnitTest : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(zkplat::Clock::kJump);
    mark_ = ConsoleMark();  // the console's state began afresh with the kernel
  }

  // What the console printed since the last call.
  std::string out() {
    std::string s = mark_.since();
    mark_ = ConsoleMark();
    return s;
  }
  // Runs one line through the parser; what it printed.
  std::string line(const std::string& text) {
    out();
    std::string l = text;
    cli_parse_command(l.data(), static_cast<u32>(l.size()));
    return out();
  }
  // The line the console finished last (it stays in its history slot).
  std::string last_line() const {
    return cli_command_buffers[(cmd_history_idx_current + CLI_HISTORY_LINES - 1) % CLI_HISTORY_LINES];
  }
  void type(const std::string& keys) { kernel_->serial_keyboard.type(keys); }
  // One console poll in a firmware task (task context).
  void poll_in_task() {
    ASSERT_TRUE(zktest::run_as_task(*kernel_, 5, [] { check_for_cli_input(); }, "poll"));
  }

  ConsoleMark mark_;
};

}  // namespace clitest
