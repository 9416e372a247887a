// Taking the driver down on a booted machine: remove and shutdown of the
// controller and the cache module's callbacks, in every order the platform
// may call them, with the write cache flushed once; what is left callable
// afterwards; suspend and resume.
#include <string>
#include <thread>

#include "cli/uart.h"
#include "hw/board/services.h"
#include "kernel/errno.h"
#include "proc_fixture.h"
#include "scsi/emulation_services.h"
#include "support/released.h"

namespace {

using proctest::kProcPath;
using proctest::ProcTest;
using zktest::expect_released;
using zktest::memory_machine;

struct BoardCase {
  const char* board;
  bool cache;
  friend void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.board << (c.cache ? " with cache" : ""); }
};

class Remove : public ProcTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(Remove, TakesEverythingDownOnceAndLeavesNothingCallable) {
  const BoardCase& c = GetParam();
  ASSERT_EQ(boot(memory_machine(c.board, c.cache)), 0);
  pci_dev* pdev = controller_pdev();
  ASSERT_TRUE(kernel().procfs().exists(kProcPath));

  // Suspend and resume are refused by both drivers and change nothing.
  EXPECT_EQ(zknrd_pci_driver.suspend(pdev, pm_message_t{}), -ENOSYS);
  EXPECT_EQ(zknrd_pci_driver.resume(pdev), -ENOSYS);
  EXPECT_EQ(zknrd_cache_pci_driver.suspend(pdev, pm_message_t{}), -ENOSYS);
  EXPECT_EQ(zknrd_cache_pci_driver.resume(pdev), -ENOSYS);
  EXPECT_EQ(raid_application_loaded, 1u);
  EXPECT_EQ(kernel().scsi().hosts().size(), 1u);

  zknrd_remove_one(pdev);
  // The write cache is flushed only where there is a cache module.
  EXPECT_EQ(klog_count("Flushing Cache"), c.cache ? 1u : 0u);
  EXPECT_TRUE(klog_has("free_os_resources: Freeing dynamic memory"));
  EXPECT_EQ(raid_application_loaded, 0u);
  EXPECT_EQ(disk_h_ptr, nullptr);
  EXPECT_EQ(cch_dev.h, nullptr);
  EXPECT_EQ(cache_h_ptr, nullptr);
  for (ctlr_info* slot : zknrd_hba) EXPECT_EQ(slot, nullptr);
  expect_released(sim());

  // An ioctl on either character device finds no device.
  EXPECT_EQ(kernel().chardevs().ioctl("zknrd0", 0x4200 + 8, 0), -ENODEV);
  EXPECT_EQ(kernel().chardevs().ioctl("zknrdctl", 0x4C00 + 1, 0), -ENODEV);
  EXPECT_EQ(kernel().procfs().read(kProcPath), std::nullopt);

  // A second remove, a shutdown after it and the cache module's callbacks
  // find nothing left to do.
  zknrd_remove_one(pdev);
  zknrd_shutdown(pdev);
  if (c.cache) {
    zknrd_cache_shutdown(cache_pdev_of_machine());
    zknrd_cache_remove_one(cache_pdev_of_machine());
  }
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_EQ(klog_count("Flushing Cache"), c.cache ? 1u : 0u);
  EXPECT_EQ(klog_count("Freed the disk hba structure"), 1u);
  EXPECT_EQ(klog_count("Cache - Freed the cache hba structure"), c.cache ? 1u : 0u);
  EXPECT_EQ(klog_count("stop_background_ios: Calling free_os_resources()"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Boards, Remove,
                         ::testing::Values(BoardCase{"ahci", false}, BoardCase{"ahci", true}, BoardCase{"sas", true}),
                         [](const auto& info) {
                           return std::string(info.param.board) + (info.param.cache ? "_cache" : "");
                         });

// ---------------------------------------------------------------------------
// Shutdown: both drivers' callbacks, in either order or at once.

enum class Order { CacheFirst, ControllerFirst, AtOnce };

struct OrderCase {
  const char* name;
  Order order;
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class Shutdown : public ProcTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(Shutdown, FlushesOnceAndTakesDownOnceWhicheverDriverGoesFirst) {
  const OrderCase& c = GetParam();
  ASSERT_EQ(boot(memory_machine("sas", true)), 0);
  pci_dev* controller = controller_pdev();
  pci_dev* cache = cache_pdev_of_machine();
  // The flush command stops the host sensor table's service (the small
  // module does not start it by itself) and says so on the console.
  service_meta[SERVICE_OCSD].running = 1;
  raidstack_sob_logging = 1;
  switch (c.order) {
    case Order::CacheFirst:
      // The flush goes through the controller while the firmware runs; the
      // module stays up until the controller's shutdown releases it.
      zknrd_cache_shutdown(cache);
      EXPECT_TRUE(klog_has("zknrd_cache_shutdown: Flushing Cache"));
      EXPECT_EQ(raid_application_loaded, 1u);
      EXPECT_NE(cache_h_ptr, nullptr);
      zknrd_shutdown(controller);
      break;
    case Order::ControllerFirst:
      zknrd_shutdown(controller);
      EXPECT_TRUE(klog_has("ZkDebugPrint: zknrd_remove_one: Flushing Cache"));
      zknrd_cache_shutdown(cache);
      break;
    case Order::AtOnce: {
      std::thread other([cache] { zknrd_cache_shutdown(cache); });
      zknrd_shutdown(controller);
      other.join();
      break;
    }
  }
  EXPECT_EQ(klog_count("Flushing Cache"), 1u);
  // The firmware gets one flush command and carries it out.
  EXPECT_EQ(klog_count("Stopping OCSD"), 1u);
  EXPECT_EQ(klog_count("Controller flush failed"), 0u);
  EXPECT_EQ(cache_flushed, 1u);
  EXPECT_EQ(klog_count("zknrd: shutting down cache adapter."), 1u);
  EXPECT_EQ(klog_count("Cache - Freed the cache hba structure"), 1u);
  EXPECT_EQ(klog_count("Freed the disk hba structure"), 1u);
  EXPECT_EQ(cache_shutdown, 1);
  EXPECT_EQ(did_shutdown, 1u);
  EXPECT_EQ(raid_application_loaded, 0u);
  expect_released(sim());
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_EQ(klog_count("Flushing Cache"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Orders, Shutdown,
                         ::testing::Values(OrderCase{"cache_first", Order::CacheFirst},
                                           OrderCase{"controller_first", Order::ControllerFirst},
                                           OrderCase{"at_once", Order::AtOnce}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcTest, TheCacheModulesOwnRemoveReleasesNothing) {
  ASSERT_EQ(boot(memory_machine("ahci", true)), 0);
  pci_dev* cache = cache_pdev_of_machine();
  auto vectors = sim().machine().cache_module()->requested_vectors();
  ASSERT_FALSE(vectors.empty());
  zknrd_cache_remove_one(cache);
  EXPECT_NE(cache_h_ptr, nullptr);
  EXPECT_EQ(found_cache_adapter, 1u);
  EXPECT_EQ(sim().machine().cache_module()->requested_vectors(), vectors);
  EXPECT_EQ(cache_flushed, 0u);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_EQ(klog_count("Flushing Cache"), 1u);
}

TEST_F(ProcTest, RemovingABoardThatIsNotADriveAdapterOnlyRemovesTheProcEntry) {
  ASSERT_EQ(boot(memory_machine("ahci", true)), 0);
  zknrd_remove_one(cache_pdev_of_machine());
  EXPECT_FALSE(kernel().procfs().exists(kProcPath));
  EXPECT_FALSE(kernel().procfs().exists("driver/zknrd"));
  EXPECT_EQ(raid_application_loaded, 1u);
  EXPECT_NE(disk_h_ptr, nullptr);
  EXPECT_NE(cache_h_ptr, nullptr);
  EXPECT_EQ(kernel().scsi().hosts().size(), 1u);
  EXPECT_EQ(klog_count("Flushing Cache"), 0u);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_EQ(klog_count("Flushing Cache"), 1u);
}

// The simulator as its user drives it: the report, a console line, and an
// unload that flushes once and stops the firmware.
TEST_F(ProcTest, SimulatorShowsTheReportRoundTripsAConsoleLineAndQuitsCleanly) {
  ASSERT_EQ(boot(memory_machine("ahci", true)), 0);
  std::string empty = run("proc");
  EXPECT_TRUE(empty.starts_with("zknrd0: ZK Corvane Q57xr Controller\n")) << empty;
  EXPECT_TRUE(empty.ends_with("Max # commands on controller since init: 1\n")) << empty;
  add_device(1, 0, {0, 0, 1, 0x40, 0, 0, 0, 0}, TYPE_DISK, 0, "LOGICAL VOLUME");
  std::string one = run("proc");
  EXPECT_NE(one.find("\nLogical drives: 1\n"), std::string::npos) << one;
  EXPECT_TRUE(one.ends_with(":C0:T1:L0\tDirect-Access    \tLOGICAL VOLUME  \tRAID 0\n")) << one;

  EXPECT_EQ(run("console hello"), "hello\n   Unknown CLI command, hello\n");
  EXPECT_EQ(run("console enable serial output buffer"), "(no console output)\n");
  EXPECT_EQ(raidstack_sob_logging, 1u);
  EXPECT_EQ(run("console"), "error: usage: console [--nowait] LINE\n");

  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_EQ(klog_count("Flushing Cache"), 1u);
  EXPECT_EQ(klog_count("free_os_resources: Freeing dynamic memory"), 1u);
  EXPECT_EQ(run("proc"), "error: no proc entry driver/zknrd/zknrd0\n");
}

}  // namespace
