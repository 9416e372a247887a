// Start-up and stop of the firmware on a booted machine.
#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "project_marlow/lockup.h"
#include "project_marlow/start.h"
#include "support/sim_fixture.h"
#include "tasks/task.h"

namespace {

using zktest::memory_machine;
using zktest::SimTest;

// The tasks that said they end. The heartbeat checks the stop flag too and
// says so with no task's number when its tick fires during the stop.
size_t tasks_ended(zkplat::Kernel& k) {
  size_t n = 0;
  for (int id = 0; id < 7; ++id)
    n += k.klog().count("Exiting thread... thread ID = 0x" + std::to_string(id));
  return n;
}

TEST_F(SimTest, BootPrintsTheStartUpLinesInOrderAndStopsEveryTask) {
  raidstack_sob_logging = 1;
  ASSERT_EQ(boot(), 0);
  // The probe's thread creates the tasks while the PARSE task, running from
  // its creation, already finishes start-up: each chain is in order.
  const std::vector<std::vector<const char*>> chains = {
      {"Operating System: Linux", "Enter function raid_application_define()", "PASSED: HAL API Initialization",
       "PASSED: Memory Initialization", "In OS_thread_create, thread PAL_EVENT created",
       "In OS_thread_create, thread ERROR created", "In OS_thread_create, thread PARSE created",
       "In OS_thread_create, thread CMPLT created", "In OS_thread_create, thread FLUSH created",
       "In OS_thread_create, thread BKGND created", "In OS_thread_create, thread IDLE created"},
      {"In OS_thread_create, thread PARSE created", "PASSED: I2C Initialization", "Start Up Complete"}};
  auto lines = kernel().klog().lines_since(0);
  for (const auto& order : chains) {
    size_t at = 0;
    for (const char* want : order) {
      while (at < lines.size() && lines[at].text.find(want) == std::string::npos) ++at;
      ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
    }
  }
  EXPECT_EQ(parse_ready_to_accept_cmd, 1);
  EXPECT_EQ(startup_complete, 1);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  for (const char* want : {"stop_background_ios: Calling free_os_resources()", "free_os_resources: Calling OS_thread_stop",
                           "nrd: OS_thread_stop: Setting threads_should_stop flag",
                           "free_os_resources: Freeing dynamic memory",
                           "stop_background_ios: Back from calling free_os_resources()"})
    EXPECT_TRUE(klog_has(want)) << want;
  EXPECT_EQ(tasks_ended(kernel()), 7u);
}

TEST_F(SimTest, ABladeBoardWithoutEnabledPhysNeverStartsTheBackgroundTask) {
  raidstack_sob_logging = 1;
  ASSERT_EQ(boot(memory_machine("sas-blade")), 0);
  EXPECT_TRUE(klog_has("phy_enable = 0x00"));
  // The stop does not wait for an acknowledgement from the task that never
  // ran, nor for its end.
  zkplat::KernelEntry in_kernel;  // firmware time moves only while the stop waits
  unsigned long before = kernel().clock().jiffies();
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_LT(kernel().clock().jiffies() - before, 9000u);
  EXPECT_FALSE(klog_has("Unable to stop background task."));
  EXPECT_EQ(tasks_ended(kernel()), 6u);
  EXPECT_FALSE(klog_has("Exiting thread... thread ID = 0x5"));  // BKGND
}

// The update interval handed to the OCSD service is word 19 of the option
// ROM's hand-over header, bytes 76 to 79.
TEST(Handover, TheOcsdIntervalIsWordNineteen) {
  u8 header[96];
  for (int i = 0; i < 96; ++i) header[i] = static_cast<u8>(i);
  EXPECT_EQ(handover_ocsd_interval(header), 0x4F4E4D4Cu);
}

TEST_F(SimTest, ATaskTableRowOutOfOrderLocksUp) {
  raidstack_sob_logging = 1;
  Table[3].task_id = 4;
  boot_in_background();
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_TRUE(klog_has("Task Init Failed 1"));
  EXPECT_TRUE(klog_has("LOCKUP: function=Task_Init_Marlow, file=tasks/task, line=122"));
  EXPECT_EQ(current_lockup_code, static_cast<u32>(LU_THREAD_OUT_OF_ORDER));
}

}  // namespace
