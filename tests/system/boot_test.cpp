// Loading and unloading the module on simulated machines.
#include "support/sim_fixture.h"

namespace {

using zktest::memory_machine;
using zktest::SimTest;

class Boot : public SimTest, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(Boot, LoadsRegistersBothDriversAndUnloadsCleanly) {
  auto [board, cache] = GetParam();
  ASSERT_EQ(boot(memory_machine(board, cache)), 0);
  EXPECT_TRUE(klog_has("ZkDebugPrint: zknrd: raidstack_init: In raidstack_init"));
  EXPECT_TRUE(klog_has("ZkDebugPrint: zknrd: raidstack_init: Done with raidstack_init"));
  auto drivers = kernel().pci().drivers();
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_STREQ(drivers[0]->name, "zknrdc");  // the cache module's first
  EXPECT_STREQ(drivers[1]->name, "zknrd");
  EXPECT_NE(sim().machine().controller().kdev()->driver, nullptr);
  if (cache) {
    EXPECT_NE(sim().machine().cache_module()->kdev()->driver, nullptr);
  }
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_TRUE(klog_has("raidstack_cleanup: Starting."));
  EXPECT_TRUE(klog_has("raidstack_cleanup: Removing entry zknrd"));
  EXPECT_TRUE(kernel().pci().drivers().empty());
}

INSTANTIATE_TEST_SUITE_P(Boards, Boot,
                         ::testing::Values(std::make_pair("ahci", false), std::make_pair("ahci", true),
                                           std::make_pair("sas", false), std::make_pair("sas-blade", true)),
                         [](const auto& info) {
                           std::string n = info.param.first;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n + (info.param.second ? "_cache" : "");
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
