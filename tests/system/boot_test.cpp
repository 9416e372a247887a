// Loading and unloading the module on simulated machines.
#include <chrono>
#include <thread>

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

// Every board, with and without the cache module, jumping and at real
// time: the load registers both drivers, and the stop ends every task
// without waiting out a time-out and leaves nothing on the module heap.
TEST_P(Boot, LoadsAndStopsWithoutATimeOutAndLeavesNothing) {
  auto [board, cache, scale] = GetParam();
  raidstack_sob_logging = 1;
  ASSERT_EQ(boot(memory_machine(board, cache, scale)), 0);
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

  unsigned long stop_ticks;
  {
    zkplat::KernelEntry in_kernel;  // firmware time moves only while the stop waits
    unsigned long before = kernel().clock().jiffies();
    EXPECT_EQ(run("quit"), "module unloaded\n");  // nothing left on the heap
    stop_ticks = kernel().clock().jiffies() - before;
  }
  EXPECT_FALSE(klog_has("Unable to stop background task."));
  EXPECT_FALSE(klog_has("threads did not stop"));
  EXPECT_TRUE(klog_has("free_os_resources: Freeing dynamic memory"));
  // The pause is acknowledged within a few of its one-second looks, far
  // from the 90 of its time-out.
  EXPECT_LT(stop_ticks, 9000u);
  EXPECT_TRUE(klog_has("raidstack_cleanup: Starting."));
  EXPECT_TRUE(klog_has("raidstack_cleanup: Removing entry zknrd"));
  EXPECT_TRUE(kernel().pci().drivers().empty());
}

std::vector<BootCase> every_board() {
  std::vector<BootCase> cases;
  for (const char* board : {"ahci", "ahci-b", "ahci-c", "sas", "sas-blade"})
    for (bool cache : {false, true})
      for (double scale : {zkplat::Clock::kJump, 1.0}) cases.push_back({board, cache, scale});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Boards, Boot, ::testing::ValuesIn(every_board()), [](const auto& info) {
  std::string n = info.param.board;
  for (auto& c : n)
    if (c == '-') c = '_';
  return n + (info.param.cache ? "_cache" : "") + (info.param.scale > 1 ? "_jumping" : "_real_time");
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

// A module unloaded and a new machine booted in the same process: the
// module starts from its image, so nothing of its earlier life is left (its
// pools are whole, the host numbers its SCSI host 0 again) and the second
// machine serves a volume as the first did.
TEST_F(SimTest, ASecondMachineInOneProcessStartsTheModuleAfresh) {
  for (int life = 0; life < 2; ++life) {
    SCOPED_TRACE(life);
    ASSERT_EQ(boot(), 0);
    ASSERT_TRUE(boot_commands_done());
    EXPECT_EQ(run("volumes"), "no volumes\n");
    EXPECT_EQ(run("create 1 0,1 16M").rfind("created U00\n", 0), 0u);
    EXPECT_NE(run("devices").find("0:0:0:0 type 0"), std::string::npos) << run("devices");
    EXPECT_EQ(run("write 0:0:0:0 0 64 " + std::to_string(11 + life)), "wrote 64 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 0 64 " + std::to_string(11 + life)), "check ok 64 blocks\n");
    EXPECT_EQ(run("quit"), "module unloaded\n");
    sim_.reset();
  }
}

// The firmware's tasks send their first drive commands while the probe is
// still on its way to marking the firmware loaded, and the handler claims
// no interrupt before that mark. A probe slow to get there (here: held
// before it sets the mark, while the drives answer) loses no completion: no
// command times out and every drive is found.
TEST_F(SimTest, CompletionsBeforeTheFirmwareIsMarkedLoadedAreNotLost) {
  sim_ = std::make_unique<zkhost::Simulator>(memory_machine());
  raidstack_sob_logging = 1;  // console alerts reach the kernel log
  kernel().klog().set_on_line([](const std::string& line) {
    if (line.find("h->cfgtable->Max_SG_Elements = 0") != std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  ASSERT_EQ(sim().boot(), 0);
  ASSERT_TRUE(boot_commands_done());
  EXPECT_FALSE(klog_has("Timeout PR=")) << "a drive command waited out its time-out";
  EXPECT_FALSE(klog_has("reset on timeout"));
  EXPECT_EQ(run("create 5 0,1,2,3 16M").rfind("created U00\n", 0), 0u) << "every drive was found";
}

}  // namespace
