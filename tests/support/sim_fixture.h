// The fixture of system tests: a memory-backed machine with the module
// loaded, at a clock scale the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "resource/request_pools.h"
#include "simulator.h"
#include "support/eventually.h"

namespace zktest {

inline const uint64_t kFullModule = zksim::MachineDesc{}.cache_memory;

inline zkhost::SimOptions memory_machine(const std::string& board = "ahci", bool cache = false,
                                         double scale = zkplat::Clock::kJump) {
  zkhost::SimOptions o;
  o.machine.board = board;
  o.machine.cache = cache;
  o.machine.data_dir.clear();
  o.machine.drive_size = 64ull << 20;
  // Instant drives: every command answered at once, so that what a test
  // waits for does not hang on drive speed. A test about timed drives
  // asks for them (zksim::DriveSpeed::sata(), or empty for each drive's
  // own kind).
  o.machine.drive_speed = zksim::DriveSpeed{};
  // The smallest module the board takes, for tests that need the module only
  // for what sits beside its memory (its I2C devices, the local NVRAM): the
  // memory test at every boot, and the first touch of each page of the
  // memory, are most of a cached machine's boot. Tests of the cache and of
  // the module itself take the board's own module (kFullModule).
  if (cache) o.machine.cache_memory = 64ull << 20;
  o.scale = scale;
  return o;
}

class SimTest : public ::testing::Test {
 protected:
  // Boots the machine and loads the module; returns init_module's result.
  int boot(const zkhost::SimOptions& opts = memory_machine()) {
    sim_ = std::make_unique<zkhost::Simulator>(opts);
    return sim_->boot();
  }
  // Boots on a thread of its own, for a boot that may stop the machine (a
  // lockup during bring-up parks the thread that made the probe).
  void boot_in_background(const zkhost::SimOptions& opts = memory_machine()) {
    sim_ = std::make_unique<zkhost::Simulator>(opts);
    std::thread([s = sim_.get()] { s->boot(); }).detach();
  }
  // Runs a simulator command and returns what it printed.
  std::string run(const std::string& line) {
    std::ostringstream out;
    sim_->execute(line, out);
    return out.str();
  }
  // A console line's output after its echo (lines the firmware printed on
  // its own just before may come first, and are left out).
  std::string console(const std::string& line) {
    std::string said = run("console " + line);
    size_t at = said.find(line + "\n");
    EXPECT_NE(at, std::string::npos) << said;
    return at == std::string::npos ? "" : said.substr(at + line.size() + 1);
  }
  zkhost::Simulator& sim() { return *sim_; }
  zkplat::Kernel& kernel() { return sim_->kernel(); }
  bool klog_has(const std::string& text) { return kernel().klog().contains(text); }

  // The boot's own commands (the probe's INQUIRY, the device scan) are
  // answered before their logical requests go back to the pool: waits (in
  // firmware time, with a generous bound) until all but the ones reserved
  // for good are free again.
  bool boot_commands_done() {
    return eventually(kernel(), [] { return logical_requests_available() == kIdleLogicalRequests; });
  }
  // Taken for good at start-up: one per task and reset recovery's own.
  static constexpr u32 kIdleLogicalRequests = 1036 - THREAD_LOGICAL_COUNT - 1;

  // Runs an earlier life of the controller: it boots, is driven and quits,
  // and the next boot in this process starts the module afresh.
  void earlier_run(const std::function<void()>& run) {
    run();
    if (sim_ && !kernel().fatal().happened()) {
      std::ostringstream bye;
      EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
    }
    sim_.reset();
  }

  // A failed test shows the end of the kernel log.
  void TearDown() override {
    if (HasFailure() && sim_) {
      std::string text;
      for (const auto& l : kernel().klog().tail(80)) text += "  | " + l + "\n";
      ADD_FAILURE() << "last kernel-log lines:\n" << text;
    }
    sim_.reset();
  }

  std::unique_ptr<zkhost::Simulator> sim_;
};

}  // namespace zktest
