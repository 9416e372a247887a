// Taking a machine down after a firmware lockup while the cache module's
// interrupt is in flight behind the global lock the lockup holds for good:
// its handler goes no further than the lock, nothing of the machine is
// reached once it is gone, and the next machine of the process boots and
// stops cleanly.
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/sched.h"
#include "project_marlow/lockup.h"
#include "support/cache_fixture.h"

namespace {

class Teardown : public zktest::CacheModuleTest {};

TEST_F(Teardown, AMachineLockedUpWithAnInterruptInFlightGoesAndTheNextOneBoots) {
  ASSERT_EQ(boot_with(zktest::memory_machine("ahci", true)), 0);
  task_struct* t = kthread_create(
      [](void*) -> int { lockup_at("teardown_test", "sim/teardown", 1, LU_MEM_LOGICAL_POOL_UNAVAILABLE, 0); },
      nullptr, "lockup-test");
  wake_up_process(t);
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  ASSERT_TRUE(kernel().klog().wait_for("Waiting for CLI input...", std::chrono::seconds(60)));
  // A corrected error: the module raises its interrupt, whose handler waits
  // for the global lock.
  ASSERT_TRUE(asic().inject_ecc(1, 0x3000, 0x64, 0));
  sim_.reset();

  ASSERT_EQ(boot_with(zktest::memory_machine("ahci", true)), 0);
  EXPECT_EQ(current_lockup_code, 0u);
  EXPECT_EQ(run("quit"), "module unloaded\n");
}

}  // namespace
