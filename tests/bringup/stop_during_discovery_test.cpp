// A stop that finds disk discovery waiting on a drive that never answers:
// the probe fails after the firmware came up, the driver stops it, and the
// task woken by the stop must not take its still-outstanding request for
// an answer and send it again.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "cli/uart.h"
#include "project_marlow/lockup.h"
#include "sata/sata_device.h"
#include "support/released.h"
#include "support/sim_fixture.h"

namespace {

using zktest::memory_machine;

class StopDuringDiscovery : public zktest::SimTest {};

TEST_F(StopDuringDiscovery, AHungDriveDoesNotLockUpTheStopAfterAFailedProbe) {
  raidstack_sob_logging = 1;
  sim_ = std::make_unique<zkhost::Simulator>(memory_machine("ahci", false, 200));
  // Drive 0 hangs on every command, again after each COMRESET that ends a
  // hang: discovery's first command is still being retried when the stop
  // wakes the tasks, its request outstanding.
  zksim::SataDevice* drive = sim().machine().sata_device(0);
  drive->hang();
  // The probe fails after the firmware is up: the character device.
  kernel().faults().arm("register_chrdev", 1, 1);

  // The boot runs on a thread of its own: a lockup parks the thread that
  // made the probe.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([s = sim_.get(), done] {
    s->boot();
    done->store(true);
  }).detach();
  for (int i = 0; i < 60000 && !done->load() && !kernel().fatal().happened(); ++i) {
    if (!drive->hung() && !drive->hang_armed()) drive->hang();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ASSERT_FALSE(kernel().fatal().happened()) << kernel().fatal().message();
  ASSERT_TRUE(done->load());
  EXPECT_EQ(current_lockup_code, 0u);
  EXPECT_FALSE(klog_has("LOCKUP"));
  EXPECT_TRUE(klog_has("zkahcisr: Unable to register scsi host"));
  // Every task ended, so what they used was given back.
  EXPECT_TRUE(klog_has("free_os_resources: Freeing dynamic memory"));
  zktest::expect_released(sim());
}

}  // namespace
