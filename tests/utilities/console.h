// A kernel of its own for unit tests of the utilities, with the console's
// output read back from the kernel log.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cli/uart.h"
#include "zkplat/kernel.h"

namespace utiltest {

class ConsoleTest : public ::testing::Test {
 protected:
  explicit ConsoleTest(const zkplat::KernelConfig& cfg = {}) : kernel_(cfg) {}

  void SetUp() override {
    raidstack_sob_logging = 1;
    mark_ = kernel_.klog().next_seq();
  }

  // Every console line since the last call, each ending in "\n".
  std::string output() {
    std::string text;
    for (const auto& line : kernel_.klog().lines_since(mark_)) text += line.text + "\n";
    mark_ = kernel_.klog().next_seq();
    return text;
  }

  zkplat::Kernel kernel_;
  uint64_t mark_ = 0;
};

}  // namespace utiltest
