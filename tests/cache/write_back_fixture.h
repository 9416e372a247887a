// The fixture of the write-back cache's system tests: a machine with the
// cache module whose drives keep their images in a directory, so that a
// first life can make a volume and the second boot finds it and configures
// the cache on first sight; drive command counts from `machine`.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "cli/uart.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace cache_test {

class WriteBackTest : public zktest::SimTest {
 protected:
  zkhost::SimOptions machine(bool cache = true) {
    zkhost::SimOptions o = zktest::memory_machine("ahci", cache);
    o.machine.cache_memory = zktest::kFullModule;
    o.machine.data_dir = dir_.path();
    return o;
  }
  // First life: a volume of `level` over the four drives, with surface
  // analysis off so that no pass reads or saves among what a test counts;
  // the second boot finds it and configures the cache on first sight.
  void boot_with_volume(const std::function<void(zksim::Machine&)>& before_second = {}, const std::string& level = "5") {
    earlier_run([&] {
      ASSERT_EQ(boot(machine()), 0);
      ASSERT_NE(run("create " + level + " 0,1,2,3 64M").find("created U00"), std::string::npos);
      ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    });
    sim_ = std::make_unique<zkhost::Simulator>(machine());
    raidstack_sob_logging = 1;  // the console's lines reach the kernel log
    if (before_second) before_second(sim().machine());
    ASSERT_EQ(sim_->boot(), 0);
  }
  void all_latency(int ms) {
    for (int d = 0; d < 4; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " " + std::to_string(ms)), "ok\n");
  }
  // Drive reads and writes ("reads", "writes") or their blocks ("read
  // blocks", "write blocks") so far, from `machine`.
  uint64_t drive_counts(const char* what) {
    std::istringstream in(run("machine"));
    std::string line;
    uint64_t total = 0;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string port, kind;
      int p;
      uint64_t reads, rblocks, writes, wblocks;
      std::string b1, wk, b2;
      if (!(w >> port >> p >> kind) || port != "port" || kind != "reads") continue;
      w >> reads >> b1 >> rblocks >> wk >> writes >> b2 >> wblocks;
      std::string w2(what);
      total += w2 == "reads" ? reads : w2 == "writes" ? writes : w2 == "read blocks" ? rblocks : wblocks;
    }
    return total;
  }
  // Console lines from a mark on.
  uint64_t mark() { return kernel().klog().next_seq(); }
  size_t count_since(uint64_t seq, const std::string& text) {
    size_t n = 0;
    for (auto& l : kernel().klog().lines_since(seq))
      if (l.text.find(text) != std::string::npos) ++n;
    return n;
  }

  zktest::TempDir dir_{"zk-cache"};
};

}  // namespace cache_test
