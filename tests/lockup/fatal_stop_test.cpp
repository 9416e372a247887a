// The fatal stop on a running machine: what a lockup prints, what it records
// in the local non-volatile memory, that the platform sees the stop, and
// that the machine's time keeps running for the host.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "bkgnd/bkgnd.h"
#include "cli/cli_input.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_api.h"
#include "lockup_support.h"
#include "os/os.h"
#include "ris/ris.h"
#include "tasks/heartbeat.h"
#include "tasks/task.h"
#include "support/eventually.h"
#include "zkplat/threads.h"

namespace {

using lockup_test::history_entry;
using lockup_test::LockupCall;
using lockup_test::LockupTest;

TEST_F(LockupTest, TaskLockupPrintsRecordsAndStopsThePlatform) {
  boot_machine();
  ASSERT_EQ(startup_complete, 1);
  std::vector<uint8_t> ris(0x28000);
  ris[0x6028] = 0x04, ris[0x6029] = 0x03, ris[0x602A] = 0x02, ris[0x602B] = 0x01;
  global_ris = reinterpret_cast<ris_image*>(ris.data());
  cache_nvram_contents[100] = 0x5C;
  cache_nvram_contents_updated = 1;

  task_struct* t = lock_up_in_task({"pool_free", "resource/mem", 321, LU_MEM_BAD_ADDR, 0, nullptr});
  ASSERT_TRUE(wait_fatal());
  EXPECT_NE(kernel().fatal().message().find("code=0xA2=LU_MEM_BAD_ADDR detail=0x00000000"), std::string::npos)
      << kernel().fatal().message();
  ASSERT_TRUE(wait_line("Waiting for CLI input..."));
  EXPECT_TRUE(lines_in_order({"LOCKUP: function=pool_free, file=resource/mem, line=321",
                              "LOCKUP: code=0xA2 detail=0x00000000 leds=0x00 address=0x0 ie=1",
                              "  task=4294967295", "  code=0xA2=LU_MEM_BAD_ADDR", "Waiting for CLI input..."}));
  EXPECT_EQ(current_lockup_code, LU_MEM_BAD_ADDR);
  EXPECT_EQ(current_lockup_detail, 0u);

  // The history as the hardware holds it: first free slot, the next one
  // cleared, the last code, the configuration's update counter, revision 5.00.
  auto e = history_entry(nvram(), 0);
  EXPECT_EQ(e.code, 162);
  EXPECT_EQ(e.update_counter, 0x01020304u);
  EXPECT_EQ(e.revision, 500);
  EXPECT_EQ(e.detail_high, 0);
  EXPECT_EQ(e.detail_low, 0);
  EXPECT_EQ(history_entry(nvram(), 1).code, 0);
  EXPECT_EQ(nvram()[LOCKUP_LAST_CODE_OFFSET], 162);
  // Unsaved changes of the cache module's memory are written on the way down.
  EXPECT_EQ(sim().machine().nvram_image(3)[100], 0x5C);
  EXPECT_EQ(cache_nvram_contents_updated, 0);

  // The global lock stays held; the lockup loop sleeps between console polls.
  EXPECT_NE(__atomic_load_n(&nrd_lock.lock, __ATOMIC_SEQ_CST), 1u);
  bool seen_asleep = false;
  for (int i = 0; i < 20000 && !seen_asleep; ++i) {
    seen_asleep = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_UNINTERRUPTIBLE;
    if (!seen_asleep) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_TRUE(seen_asleep);

  // The machine's time still runs for the host, but the firmware's heartbeat
  // does no more work (one already under way may finish); the simulator
  // reports the stop.
  u32 seconds = one_sec_tick;
  EXPECT_EQ(run("sleep 3"), "ok\n");
  EXPECT_LE(one_sec_tick, seconds + 1);
  std::string quit = run("quit");
  EXPECT_EQ(quit.rfind("fatal stop: zknrd: firmware lockup code=0xA2=LU_MEM_BAD_ADDR", 0), 0u) << quit;
  global_ris = nullptr;
}

TEST_F(LockupTest, FailedAssertionLocksUpWithCode227) {
  boot_machine();
  lock_up_in_task({"check_pool", "resource/mem", 77, 0, 0, "used <= size"});
  ASSERT_TRUE(wait_fatal());
  ASSERT_TRUE(wait_line("Waiting for CLI input..."));
  EXPECT_TRUE(lines_in_order({"ASSERT: used <= size, function=check_pool, file=resource/mem, line=77",
                              "LOCKUP: code=0xE3 detail=0x00000000", "  code=0xE3=LU_ASSERTION_ERROR"}));
  EXPECT_EQ(current_lockup_code, 227u);
  EXPECT_EQ(history_entry(nvram(), 0).code, 227);
  EXPECT_EQ(nvram()[LOCKUP_LAST_CODE_OFFSET], 227);
}

// The detail of a lockup is kept in the history, high half first.
TEST_F(LockupTest, NonZeroDetailIsKeptInTheHistory) {
  boot_machine();
  lock_up_in_task({"sg_check", "raid/sg", 12, LU_SG_BAD_LIST, 0x12345678, nullptr});
  ASSERT_TRUE(wait_fatal());
  ASSERT_TRUE(wait_line("Waiting for CLI input..."));
  EXPECT_TRUE(klog_has("LOCKUP: code=0xBA detail=0x12345678"));
  EXPECT_EQ(current_lockup_detail, 0x12345678u);
  auto e = history_entry(nvram(), 0);
  EXPECT_EQ(e.code, 186);
  EXPECT_EQ(e.detail_high, 0x1234);
  EXPECT_EQ(e.detail_low, 0x5678);
}

TEST_F(LockupTest, LockupFromTheConsoleInLockupContextIsRecursive) {
  boot_machine();
  lock_up_in_task({"pool_free", "resource/mem", 321, LU_MEM_BAD_ADDR, 0, nullptr});
  ASSERT_TRUE(wait_fatal());
  ASSERT_TRUE(wait_line("Waiting for CLI input..."));

  const char line[] = "test lockup\r\n";
  ASSERT_EQ(host_cli_pass_through(line, sizeof line - 1), 0);
  ASSERT_TRUE(wait_line("RECURSIVE LOCKUP!!"));
  EXPECT_TRUE(lines_in_order({"Waiting for CLI input...", "Controller lockup requested via CLI command",
                              "LOCKUP: function=cli_test, file=cli/cli_test, line=608",
                              "LOCKUP: code=0xEF detail=0x00000000 leds=0x00 address=0x0 ie=0",
                              "  code=0xEF=LU_CLI_FORCED_LOCKUP", "RECURSIVE LOCKUP!!"}));
  // The first lockup stays the one on record; the second is not logged.
  EXPECT_EQ(current_lockup_code, LU_MEM_BAD_ADDR);
  EXPECT_EQ(history_entry(nvram(), 0).code, 162);
  EXPECT_EQ(history_entry(nvram(), 1).code, 0);
  EXPECT_EQ(nvram()[LOCKUP_LAST_CODE_OFFSET], 162);
  EXPECT_EQ(kernel().fatal().message().find("0xEF"), std::string::npos);
  EXPECT_EQ(kernel().klog().count("Waiting for CLI input..."), 1u);
}

// Code 26 is shown but never written to non-volatile memory, the cache
// module's included; a code without a name prints "Other".
TEST_F(LockupTest, Code26WritesNothing) {
  boot_machine();
  // The background task writes a marked cache memory image on its passes:
  // it is held, so that only the lockup could write it.
  host_background_pause = 1;
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return host_background_paused != 0; }));
  cache_nvram_contents[100] = 0x5C;
  cache_nvram_contents_updated = 1;
  lock_up_in_task({"f", "x/y", 1, 26, 0, nullptr});
  ASSERT_TRUE(wait_fatal());
  ASSERT_TRUE(wait_line("Waiting for CLI input..."));
  EXPECT_TRUE(klog_has("  code=0x1A=Other"));
  EXPECT_EQ(current_lockup_code, 26u);
  EXPECT_EQ(history_entry(nvram(), 0).code, 0);
  EXPECT_EQ(nvram()[LOCKUP_LAST_CODE_OFFSET], 0);
  EXPECT_EQ(sim().machine().nvram_image(3)[100], 0);
  EXPECT_EQ(cache_nvram_contents_updated, 1);
}

// Timer and interrupt context may not sleep (the platform stops the process
// if they do): the lockup there still records its history, reaches the
// fatal stop and then spins in its loop.
class LockupInAtomicContext : public LockupTest, public ::testing::WithParamInterface<zkplat::Context> {};

TEST_P(LockupInAtomicContext, RecordsAndStopsWithoutSleeping) {
  boot_machine();
  zkplat::Context ctx = GetParam();
  std::thread th([ctx] {
    zkplat::Threads::set_context(ctx);
    lockup_at("heartbeat_task", "tasks/heartbeat", 55, LU_SMGR_RESET_BUS_ERROR, 0);
  });
  th.detach();
  ASSERT_TRUE(wait_fatal());
  ASSERT_TRUE(wait_line("Waiting for CLI input..."));
  EXPECT_EQ(history_entry(nvram(), 0).code, 172);
  EXPECT_EQ(nvram()[LOCKUP_LAST_CODE_OFFSET], 172);
  // The console is still served from the spinning loop.
  const char line[] = "test lockup\n";
  ASSERT_EQ(host_cli_pass_through(line, sizeof line - 1), 0);
  EXPECT_TRUE(wait_line("RECURSIVE LOCKUP!!"));
  keep_machine_for_spinning_thread();
}

INSTANTIATE_TEST_SUITE_P(Contexts, LockupInAtomicContext,
                         ::testing::Values(zkplat::Context::Timer, zkplat::Context::Interrupt),
                         [](const auto& info) {
                           return info.param == zkplat::Context::Timer ? std::string("Timer")
                                                                       : std::string("Interrupt");
                         });

// A machine that keeps its data in a directory still holds the lockup
// history when it starts again: the first run locks up in a child process,
// the second boots over the same directory.
TEST_F(LockupTest, HistorySurvivesARestart) {
  std::string dir = ::testing::TempDir() + "lockup-nvram-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto opts = lockup_test::machine_with_nvram();
  opts.machine.data_dir = dir;
  opts.machine.drives = 1;

  EXPECT_EXIT(
      {
        zkhost::Simulator first(opts);
        if (first.boot() != 0) std::_Exit(10);
        task_struct* t = kthread_create(
            [](void*) -> int { lockup_at("init_pools", "resource/mem", 90, LU_MEM_LOGICAL_POOL_UNAVAILABLE, 0); },
            nullptr, "lockup-test");
        wake_up_process(t);
        if (!first.kernel().fatal().wait(std::chrono::seconds(60))) std::_Exit(11);
        std::_Exit(first.machine().nvram_image(7)[LOCKUP_LAST_CODE_OFFSET] == 165 ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");

  boot_machine(opts);
  EXPECT_EQ(local_nvram_contents[LOCKUP_LAST_CODE_OFFSET], 165);
  EXPECT_EQ(get_last_lockup(), 165u);
  EXPECT_EQ(history_entry(local_nvram_contents, 0).code, 165);
  // The next lockup of the new run goes to the slot after it.
  log_in_local_nvram(LU_SG_BAD_LIST, 0, 0);
  EXPECT_EQ(history_entry(nvram(), 0).code, 165);
  EXPECT_EQ(history_entry(nvram(), 1).code, 186);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  sim_.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
