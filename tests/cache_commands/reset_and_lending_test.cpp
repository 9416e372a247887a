// The controller reset, the artificial failure of a completed drive read,
// and the loan of the cache's memory, driven on a booted machine.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bmic/cache_commands.h"
#include "cache/artificial_failure.h"
#include "cache/cache_lending.h"
#include "cache_commands_fixture.h"
#include "os/os.h"
#include "raid/stripe_lock.h"
#include "ris/ris.h"
#include "tasks/io_path.h"
#include "zkplat/threads.h"

namespace {

using namespace cache_commands_test;

constexpr uint8_t kResetController = 0x40;

class Raid5Machine : public zktest::SimTest {
 protected:
  void SetUp() override {
    raidstack_sob_logging = 1;
    // The cache module carries the local NVRAM; the cache is not configured
    // on the boot that makes the volume.
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.cache_memory = zktest::kFullModule;
    ASSERT_EQ(boot(o), 0);
    ASSERT_NE(run("create 5 0,1,2,3 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  }
  zkhost::BmicResult reset(std::vector<std::string>* lines) {
    zkhost::BmicResult r;
    *lines = zkhost::firmware_lines_during(sim(), [&] { r = zkhost::bmic_command(sim(), {kResetController, 0, 0, 0, {}, 0}); });
    return r;
  }
  static bool said(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The host sees success, then the next start is asked to take the phy mask
// from the local NVRAM, written to the device before the adapter shuts down.
TEST_F(Raid5Machine, WithNoStripeLockedTheHostSeesSuccessAndTheNvramAsksForThePhyMask) {
  EXPECT_EQ(run("nvram 7 451 1"), "00\n");
  std::vector<std::string> lines;
  EXPECT_TRUE(reset(&lines).ok());
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return run("nvram 7 451 1") == "01\n"; }));
}

// A stripe locked past the bound refuses the reset: the locked write and
// the volume go on.
TEST_F(Raid5Machine, AStripeLockedPastTheBoundRefusesTheReset) {
  constexpr u32 kLocked = 4096;
  {
    zkplat::KernelEntry in_kernel;
    OS_global_lock_guard g;
    lock_stripe_internal(0, kLocked, 0, 1, nullptr);
  }
  zkhost::PassthruCommand w;
  w.lun = {0, 0, 0, 0x40, 0, 0, 0, 0};
  w.cdb = {0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0};
  w.out.assign(512, 0x5A);
  zkhost::BmicResult written;
  std::thread writer([&] { written = zkhost::passthru_command(sim(), w); });

  // The drain's bound is moved past with skips, not waited out: on a loaded
  // host firmware time can take minutes of real time over it.
  std::vector<std::string> lines;
  zkhost::BmicResult r;
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    r = reset(&lines);
    done = true;
  });
  while (!done) kernel().skip(1000);
  resetter.join();
  EXPECT_EQ(r.command_status, 1u);
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 3);
  EXPECT_EQ(r.sense[12], 0x11);
  EXPECT_TRUE(said(lines, "Controller reset refused: requests or stripe locks still held after 30 seconds")) << lines.size();
  EXPECT_EQ(reset_command_pending, 0);
  EXPECT_EQ(run("nvram 7 451 1"), "00\n");
  {
    zkplat::KernelEntry in_kernel;
    OS_global_lock_guard g;
    unlock_stripe(0, kLocked, 0, get_logical_data(0));
  }
  writer.join();
  EXPECT_TRUE(written.ok()) << written.command_status;
  EXPECT_NE(run("volumes").find("state OK"), std::string::npos);
  ASSERT_EQ(run("write 0:0:0:0 64 64 9"), "wrote 64 blocks\n");
  ASSERT_EQ(run("check 0:0:0:0 64 64 9"), "check ok 64 blocks\n");
}

// With the cache on: what it holds goes to the drives before the adapter
// shuts down; afterwards the host's writes are refused rather than taken
// into the cache, and the unload ends without a command to a drive.
TEST_F(CacheCommandsTest, AfterAResetWritesAreRefusedAndTheUnloadEnds) {
  boot_configured();
  {
    // Time moves only while the commands wait: the write stays in the cache
    // until the reset.
    zkplat::KernelEntry in_kernel;
    all_latency(500);
    ASSERT_EQ(run("write 0:0:0:0 0 64 1"), "wrote 64 blocks\n");
    ASSERT_NE(run("cachemem lines").find("volume 0 tag 0x0 dirty"), std::string::npos);
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(send({kResetController, 0, 0, 0, {}, 0}, &lines).ok());
  EXPECT_EQ(run("cachemem lines").find("volume 0 tag"), std::string::npos) << run("cachemem lines");
  EXPECT_EQ(run("write 0:0:0:0 64 64 2").rfind("error", 0), 0u);
  EXPECT_EQ(run("cachemem lines").find("volume 0 tag"), std::string::npos) << "nothing was taken into the cache";
  std::ostringstream bye;
  EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
  EXPECT_FALSE(klog_has("Fail device"));
  EXPECT_FALSE(klog_has("Timeout PR="));
  sim_.reset();
  ASSERT_EQ(boot(machine()), 0);
  EXPECT_NE(run("volumes").find("state OK"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 0 64 1"), "check ok 64 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 64 64 2").rfind("mismatch", 0), 0u) << "the refused write wrote nothing";
}

// Armed for unit 0's reads with skip 2, the third member read fails with a
// medium error once; the RAID 5 volume still answers with its data.
TEST_F(Raid5Machine, AnArtificialFailureFailsTheThirdMatchingReadOnce) {
  ASSERT_EQ(run("write 0:0:0:0 0 384 7"), "wrote 384 blocks\n");
  {
    zkplat::KernelEntry in_kernel;
    OS_global_lock_guard g;
    ASSERT_EQ(set_artificial_schedule(64, 1, 2, 0), 0u);
    EXPECT_EQ(IoPathVars.artificial_failure_mode, 0);
    ASSERT_EQ(set_artificial_schedule(0, 1, 2, 0), 1u);
    IoPathVars.artificial_failure_mode = 1;
  }
  EXPECT_TRUE(klog_has("cli command parameter out of range error."));
  EXPECT_TRUE(klog_has("artificial_failure set: I/O_mode=1, unit=0x0, skip=2, fail_count=0. Listenting started."));
  // A write does not count against a read arming (a whole stripe: no
  // member reads for its parity).
  ASSERT_EQ(run("write 0:0:0:0 384 384 8"), "wrote 384 blocks\n");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run("check 0:0:0:0 " + std::to_string(i * 128) + " 1 7"), "check ok 1 blocks\n");
  EXPECT_FALSE(klog_has("IO set by artificial_error"));
  ASSERT_EQ(run("check 0:0:0:0 256 1 7"), "check ok 1 blocks\n");
  EXPECT_TRUE(klog_has("IO set by artificial_error IO_mode=1, PR=0x"));
  EXPECT_TRUE(klog_has("Artificial_error ended."));
  EXPECT_EQ(IoPathVars.artificial_failure_mode, 0);
  ASSERT_EQ(run("check 0:0:0:0 0 384 7"), "check ok 384 blocks\n");
  EXPECT_EQ(kernel().klog().count("IO set by artificial_error"), 1u);
}

// The loan of the backed memory disables the cache with reason 5 and
// starts at the data area, past the configuration area and status records;
// its end lays the cache out again.
TEST_F(CacheCommandsTest, LendingTheMemoryDisablesTheCacheUntilItComesBack) {
  boot_configured();
  u32 offset = 0, blocks = 0;
  {
    zkplat::KernelEntry in_kernel;
    offset = allocate_cache_ram(1000, &blocks);
  }
  EXPECT_EQ(offset, 409600u);
  EXPECT_EQ(blocks, (512u << 11) - 409600u / 512);
  EXPECT_NE(run("cache").find("enabled no\ndisable_code 5\n"), std::string::npos) << run("cache");
  {
    zkplat::KernelEntry in_kernel;
    free_cache_ram();
  }
  EXPECT_NE(run("cache").find("enabled yes\ndisable_code 0\n"), std::string::npos) << run("cache");
}

}  // namespace
