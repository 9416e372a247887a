// Backup power of the cache module: the boot's report of the module, the
// capacitor's state deciding whether the cache may hold writes, and what a
// power cut leaves: dirty lines restored from flash (or kept by a brown-out)
// and flushed to the drives, or lost when the backup failed. A life that
// ends in a power cut runs in a child process: the cut ends it at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "cli/uart.h"
#include "management_client.h"
#include "support/cache_fixture.h"
#include "support/temp_dir.h"

namespace {

class BackupPower : public zktest::CacheModuleTest {
 protected:
  zkhost::SimOptions machine() {
    zkhost::SimOptions o = zktest::cache_machine();
    o.machine.data_dir = dir_.path();
    return o;
  }

  // In a child: a first life makes a RAID 5 volume; the second, with the
  // cache configured, runs `second` (false: the child fails) and then what
  // it ends with (a power cut).
  void lives_in_child(const std::function<bool()>& second, const std::string& end = "power-cut") {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto fail = [](int code) { _exit(code); };
      if (boot_with(machine()) != 0) fail(2);
      if (run("create 5 0,1,2,3 32M").find("created U00") == std::string::npos) fail(3);
      run("surface delay 0");
      std::ostringstream bye;
      sim_->shutdown(bye);
      sim_.reset();
      if (boot_with(machine()) != 0) fail(4);
      if (!second()) fail(5);
      run(end);
      _exit(6);  // the cut ends the process itself
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the first lives failed at step " << WEXITSTATUS(status);
  }

  // Writes that stay dirty: the drives answer only after a long while.
  bool dirty_writes() {
    for (int d = 0; d < 4; ++d) {
      std::string r = run("latency " + std::to_string(d) + " 60000");
      if (r != "ok\n") {
        fprintf(stderr, "latency: %s\n", r.c_str());
        return false;
      }
    }
    std::string w1 = run("write 0:0:0:0 0 64 7"), w2 = run("write 0:0:0:0 5000 64 9");
    if (w1 != "wrote 64 blocks\n" || w2 != "wrote 64 blocks\n") fprintf(stderr, "writes: %s %s\n", w1.c_str(), w2.c_str());
    bool ok = w1 == "wrote 64 blocks\n" && w2 == "wrote 64 blocks\n";
    std::string lines = run("cachemem lines");
    if (count_lines(lines) != 5) fprintf(stderr, "lines: %s\n", lines.c_str());
    return ok && count_lines(lines) == 5;
  }
  static size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("line "); at != std::string::npos; at = text.find("\nline ", at + 1)) ++n;
    return n;
  }
  std::string cache_field(const std::string& key) {
    std::string out = run("cache");
    size_t at = out.find(key + " ");
    if (at == std::string::npos) return "";
    size_t end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end - at - key.size() - 1);
  }
  void expect_data_on_drives() {
    EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 5000 64 9"), "check ok 64 blocks\n");
  }

  // Memory-backed, so that the module memory image costs no disk writes.
  zktest::TempDir dir_{"../dev/shm/zk-backup"};
};

TEST_F(BackupPower, BootReportsTheModuleAndItsCapacitor) {
  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* line : {"Cache module detected", "DDR SPD: 512 MiB (bus width=0x3, density=0x1, dev_width=0x1, mem_ranks=0x0)",
                           "  Super-cap Status:", "  PIC running firmware version 20", "  Flash Memory is present"})
    EXPECT_TRUE(klog_has(line)) << line;
  std::string m = run("machine");
  EXPECT_NE(m.find("capacitor charged\n"), std::string::npos) << m;
  EXPECT_NE(m.find("backup-held no\n"), std::string::npos) << m;
}

TEST_F(BackupPower, DirtyLinesComeBackFromFlashAfterACut) {
  lives_in_child([&] { return dirty_writes(); });
  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* line : {"  FBWC -- Restore FCD bit set", "XOR_Init: Super-Cap was ON!", "dirty cache found!",
                           "load_cache_status: Checking data held in write cache", "load_cache_status: 5 dirty lines found"})
    EXPECT_TRUE(klog_has(line)) << line;
  expect_data_on_drives();
  EXPECT_TRUE(eventually([&] {
    return klog_has("Power-up-flush complete: Valid data found in write cache has been flushed to disk");
  }));
  // The flash's erase ends and the cache is enabled again.
  run("skip 30");
  EXPECT_TRUE(eventually([&] { return cache_field("enabled") == "yes"; }));
  EXPECT_TRUE(klog_has("FBWC - Flash memory erase has completed."));
  EXPECT_FALSE(klog_has("first_command_init: FBWC - Timeout"));
  EXPECT_NE(run("machine").find("backup-held no\n"), std::string::npos);
}

TEST_F(BackupPower, ACutWithACleanCacheRestoresNothing) {
  lives_in_child([&] {
    if (run("write 0:0:0:0 0 64 7") != "wrote 64 blocks\n") return false;
    return zktest::eventually(kernel(), [&] { return count_lines(run("cachemem lines")) == 0; });
  });
  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* line : {"  FBWC -- Restore FCD bit set", "XOR_Init: Super-Cap was ON!", "dirty cache found!"})
    EXPECT_FALSE(klog_has(line)) << line;
  EXPECT_NE(run("machine").find("backup-held no\n"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
}

TEST_F(BackupPower, ABrownOutKeepsTheLinesOnTheCapacitor) {
  lives_in_child([&] { return dirty_writes(); }, "power-cut brownout");
  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("FBWC -- Brown Out: Found BRN set"));
  EXPECT_TRUE(klog_has("load_cache_status: 5 dirty lines found"));
  expect_data_on_drives();
  EXPECT_TRUE(eventually([&] { return cache_field("enabled") == "yes"; }));
}

TEST_F(BackupPower, ACutWithoutTheCapacitorLosesTheLinesAndSaysSo) {
  lives_in_child([&] { return dirty_writes() && run("capacitor absent") == "ok\n"; });
  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("  FAILED: FBWC -- Backup Fail: Found BDtF set"));
  EXPECT_FALSE(klog_has("dirty cache found!"));
  EXPECT_EQ(cache_field("enabled"), "no");
  EXPECT_EQ(cache_field("disable_code"), "27");
}

TEST_F(BackupPower, TheCapacitorDecidesWhetherWritesAreHeld) {
  zkhost::SimOptions o = machine();
  ASSERT_EQ(boot_with(o), 0);
  ASSERT_NE(run("create 5 0,1,2,3 32M").find("created U00"), std::string::npos);
  run("surface delay 0");
  std::ostringstream bye;
  sim_->shutdown(bye);
  sim_.reset();
  ASSERT_EQ(boot_with(o), 0);
  ASSERT_EQ(cache_field("enabled"), "yes");

  EXPECT_EQ(run("capacitor charging 120"), "ok\n");
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "12"; }));
  EXPECT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
  EXPECT_EQ(count_lines(run("cachemem lines")), 0u);
  run("skip 150");
  EXPECT_TRUE(eventually([&] { return klog_has("The Super-cap is charged and the cache has been enabled."); }));
  EXPECT_EQ(cache_field("enabled"), "yes");

  EXPECT_EQ(run("capacitor absent"), "ok\n");
  EXPECT_TRUE(eventually([&] { return klog_has("  FBWC - Super-cap has been disconnected."); }));
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "12"; }));
}

TEST_F(BackupPower, ASilentControllerDisablesTheCache) {
  ASSERT_EQ(boot_with(machine()), 0);
  ASSERT_NE(run("create 5 0,1,2,3 32M").find("created U00"), std::string::npos);
  EXPECT_EQ(run("i2c-fault 0 0xa6 absent"), "ok\n");
  EXPECT_TRUE(eventually([&] {
    return klog_has("FAILED: FBWC - Error Reading Health Status registers. Super-cap last state: present");
  }));
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "29"; }));
}

// A controller reset marks a brown-out on the backup controller, so that
// the next start keeps what the module's memory holds. The smallest module
// has the controller; its memory need not be backed for this.
TEST_F(BackupPower, AControllerResetMarksABrownOut) {
  ASSERT_EQ(boot_with(zktest::memory_machine("ahci", true)), 0);
  ASSERT_NE(run("machine").find("backup-register0 0x01\n"), std::string::npos);
  zkhost::BmicResult r = zkhost::bmic_command(sim(), {0x40, 0, 0, 0, {}, 0});
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(eventually([&] { return klog_has("FBWC - BRN bit has been set."); }));
  EXPECT_NE(run("machine").find("backup-register0 0x49\n"), std::string::npos) << run("machine");
}

TEST_F(BackupPower, CommandsRefuseBadInput) {
  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* c : {"capacitor", "capacitor charging", "capacitor charging 0", "capacitor charging x",
                        "capacitor sideways", "power-cut later"})
    EXPECT_EQ(run(c).rfind("error: usage:", 0), 0u) << c;
}

}  // namespace
