// Loading and unloading the module on simulated machines.
#include "cli/uart.h"
#include "support/sim_fixture.h"

namespace {

using zktest::memory_machine;
using zktest::SimTest;

struct BootCase {
  const char* board;
  bool cache;
  double scale;
};

class Boot : public SimTest, public ::testing::WithParamInterface<BootCase> {};

// Every board, with and without the cache module, at real time and at a
// high clock scale (where firmware waits pass before threads have run):
// the load registers both drivers, and the stop ends every task without
// waiting out a time-out and leaves nothing on the module heap.
// The high-scale load runs at a tenth of the stop's scale: the host's
// sixty-second wait for the firmware is then 60 ms of real time, which a
// loaded two-processor machine running sanitized code still meets, while
// the stop runs where its waits pass long before the tasks' threads end.
TEST_P(Boot, LoadsAndStopsWithoutATimeOutAndLeavesNothing) {
  auto [board, cache, scale] = GetParam();
  raidstack_sob_logging = 1;
  ASSERT_EQ(boot(memory_machine(board, cache, scale > 1 ? scale / 10 : scale)), 0);
  EXPECT_TRUE(klog_has("ZkDebugPrint: zknrd: raidstack_init: In raidstack_init"));
  EXPECT_TRUE(klog_has("ZkDebugPrint: zknrd: raidstack_init: Done with raidstack_init"));
  auto drivers = kernel().pci().drivers();
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_STREQ(drivers[0]->name, "zknrdc");  // the cache module's first
  EXPECT_STREQ(drivers[1]->name, "zknrd");
  EXPECT_TRUE(sim().controller_probed());
  if (cache) {
    EXPECT_NE(sim().machine().cache_module()->kdev()->driver, nullptr);
  }
  EXPECT_FALSE(klog_has("wait_for_cv_start took more than"));

  kernel().clock().set_scale(scale);
  unsigned long before = kernel().clock().jiffies();
  EXPECT_EQ(run("quit"), "module unloaded\n");  // nothing left on the heap
  unsigned long stop_ticks = kernel().clock().jiffies() - before;
  EXPECT_FALSE(klog_has("Unable to stop background task."));
  EXPECT_FALSE(klog_has("threads did not stop"));
  EXPECT_TRUE(klog_has("free_os_resources: Freeing dynamic memory"));
  // In real time the pause is acknowledged within a few of its one-second
  // looks, far from the 90 of its time-out. (At a high scale the clock runs
  // on while the host thread removes the driver.)
  if (scale == 1.0) {
    EXPECT_LT(stop_ticks, 9000u);
  }
  EXPECT_TRUE(klog_has("raidstack_cleanup: Starting."));
  EXPECT_TRUE(klog_has("raidstack_cleanup: Removing entry zknrd"));
  EXPECT_TRUE(kernel().pci().drivers().empty());
}

std::vector<BootCase> every_board() {
  std::vector<BootCase> cases;
  for (const char* board : {"ahci", "ahci-b", "ahci-c", "sas", "sas-blade"})
    for (bool cache : {false, true})
      for (double scale : {1.0, 1e4}) cases.push_back({board, cache, scale});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Boards, Boot, ::testing::ValuesIn(every_board()), [](const auto& info) {
  std::string n = info.param.board;
  for (auto& c : n)
    if (c == '-') c = '_';
  return n + (info.param.cache ? "_cache" : "") + (info.param.scale > 1 ? "_fast" : "_real_time");
});

TEST_F(SimTest, ModuleParametersSizeTheHeap) {
  auto o = memory_machine();
  o.params = {{"heap_max", "1048576"}};
  ASSERT_EQ(boot(o), 0);
  EXPECT_EQ(kernel().arena().heap_pool()->size(), 1u << 20);
}

TEST_F(SimTest, CommandsReportErrorsPlainly) {
  ASSERT_EQ(boot(), 0);
  EXPECT_EQ(run("frobnicate"), "error: unknown command 'frobnicate' (try help)\n");
  EXPECT_EQ(run("sleep soon"), "error: usage: sleep SECONDS\n");
  EXPECT_EQ(run("skip 2"), "ok\n");
  EXPECT_NE(run("machine").find("board ahci"), std::string::npos);
  EXPECT_NE(run("help").find("skip SECONDS"), std::string::npos);
}

}  // namespace
