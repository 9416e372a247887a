// Helpers of the console tests: reading the console log ring as its reader
// does and running the "uart" command as the console parser would.
#pragma once

#include <string>
#include <vector>

#include "cli/uart.h"

namespace zktest {

// Every line the ring's reader has not taken yet, one sob_consume_message
// call each (line feeds arrive as carriage return and line feed).
inline std::vector<std::string> drain_sob_lines() {
  std::vector<std::string> lines;
  char buf[512];
  while (sob_data_available(0) > 0) {
    u32 n = sob_consume_message(0, buf, sizeof buf);
    if (n == 0) break;
    lines.emplace_back(buf, n);
  }
  return lines;
}

inline std::string drain_sob() {
  std::string all;
  for (const auto& l : drain_sob_lines()) all += l;
  return all;
}

// "uart w1 w2 ...": the handler gets the words after "uart".
inline void uart_command(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  UART_command_handler(static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data());
}

}  // namespace zktest
