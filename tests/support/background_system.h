// What the tests of the background activities (parity initialisation,
// surface analysis, drive housekeeping) share: a machine booted with the
// firmware's console lines in the kernel log, booted again in the same
// test when it asks, and the controller's event log read to its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/uart.h"
#include "support/volume_system.h"

namespace zktest {

class BackgroundSystemTest : public VolumeSystemTest {
 protected:
  // Boots the machine described, in place of any earlier one.
  void boot_machine(const zkhost::SimOptions& o) {
    sim_.reset();
    sim_ = std::make_unique<zkhost::Simulator>(o);
    raidstack_sob_logging = 1;
    ASSERT_EQ(sim_->boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // Every event the controller has not reported yet, one request each.
  std::string events() {
    std::string all;
    for (int i = 0; i < 64 && all.find("no events to report") == std::string::npos; ++i) all += run("events 1");
    return all;
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

}  // namespace zktest
