// The diagnostics' cache-memory tests on a machine whose write cache holds a
// volume's data: the cache test never writes over the cache's lines (it is
// refused while the write cache is configured), and the data-retention test
// stops and holds the cache, and its own backup power, kept on over its
// restarts, is no power loss: the volume stays OK and keeps its data.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cache/write_back_fixture.h"
#include "cli/uart.h"
#include "diag/diag.h"
#include "support/diag_passthru.h"

namespace {

using zktest::Bytes;
using zktest::Reply;

class LiveCache : public cache_test::WriteBackTest {
 protected:
  // Runs a test list and returns the records it left.
  std::vector<Bytes> run_tests(const std::vector<Bytes>& entries) {
    Reply q = zktest::parse_passthru(run(zktest::diag_queue(entries)));
    EXPECT_EQ(q.status, "0") << q.text;
    Reply r = zktest::parse_passthru(
        run(zktest::passthru(zktest::diag_cdb(0x26, 0xD3, 0), "in " + std::to_string(36 * DIAG_RESULT_RECORDS))));
    std::vector<Bytes> records;
    for (size_t at = 0; at + 36 <= r.data.size(); at += 36) {
      Bytes rec(r.data.begin() + at, r.data.begin() + at + 36);
      if (rec == Bytes(36, 0)) break;
      records.push_back(rec);
    }
    return records;
  }
  void next_life() {
    std::ostringstream bye;
    ASSERT_EQ(sim_->shutdown(bye), 0) << bye.str();
    sim_.reset();
    sim_ = std::make_unique<zkhost::Simulator>(machine());
    raidstack_sob_logging = 1;  // the console's lines reach the kernel log
    ASSERT_EQ(sim_->boot(), 0);
  }
  std::string volume_state() {
    std::string v = run("volumes");
    size_t at = v.find(" state ");
    return at == std::string::npos ? v : v.substr(at + 7, v.find(' ', at + 7) - at - 7);
  }
};

TEST_F(LiveCache, TheCacheTestIsRefusedWhileTheWriteCacheIsConfigured) {
  boot_with_volume();
  // Slow drives keep the written lines dirty while the tests are asked for.
  all_latency(3000);
  ASSERT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
  std::vector<Bytes> list;
  for (uint16_t sub : {0x20, 0x40, 0x80, 0x100, 0x200}) list.push_back(zktest::diag_entry(2, sub, 1));
  std::vector<Bytes> recs = run_tests(list);
  ASSERT_EQ(recs.size(), list.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i][0], 2) << i;
    EXPECT_EQ(recs[i][1], 15) << i;
    EXPECT_EQ(recs[i][2] | recs[i][3] << 8, list[i][2] | list[i][3] << 8) << i;
  }
  EXPECT_TRUE(klog_has("Cache Test Failed: the write cache uses the cache memory"));
  EXPECT_FALSE(klog_has("Test Passed"));
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
  all_latency(0);
  ASSERT_EQ(run("skip 30"), "ok\n");
  EXPECT_EQ(volume_state(), "OK");
  // The drives got the host's data, not a pattern.
  std::ostringstream bye;
  ASSERT_EQ(sim_->shutdown(bye), 0) << bye.str();
  sim_.reset();
  ASSERT_EQ(boot(machine(false)), 0);
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
}

TEST_F(LiveCache, TheRetentionTestKeepsTheVolumeOkOverItsRestarts) {
  // The volume is made without the module; the next start configures the
  // write cache on first sight.
  earlier_run([&] {
    ASSERT_EQ(boot(machine(false)), 0);
    ASSERT_NE(run("create 5 0,1,2,3 64M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  // The fill, in a life that ends in a brown-out: the memory stays on the
  // capacitor with the test's backup power on.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sim_ = std::make_unique<zkhost::Simulator>(machine());
    raidstack_sob_logging = 1;
    if (sim_->boot() != 0) _exit(2);
    if (run("cache").find("enabled yes\n") == std::string::npos) _exit(8);
    if (run("write 0:0:0:0 0 64 7") != "wrote 64 blocks\n") _exit(3);
    Reply q = zktest::parse_passthru(run(zktest::diag_queue({zktest::diag_entry(3, 1)})));
    if (q.status != "0" || !klog_has("Data Fill Test Passed")) _exit(4);
    if (run("check 0:0:0:0 0 64 7") != "check ok 64 blocks\n") _exit(5);
    if (run("write 0:0:0:0 64 64 8") != "wrote 64 blocks\n") _exit(6);
    run("power-cut brownout");
    _exit(7);  // the cut ends the process itself
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the fill's life failed at step " << WEXITSTATUS(status);

  // The restart counts the test's reboot; the volume is OK with its data.
  sim_ = std::make_unique<zkhost::Simulator>(machine());
  raidstack_sob_logging = 1;
  ASSERT_EQ(sim_->boot(), 0);
  EXPECT_TRUE(klog_has("DIAGS: Data retention testing, reboot 1 (Max=5)"));
  EXPECT_FALSE(klog_has("Cached data lost at power loss"));
  EXPECT_EQ(volume_state(), "OK");
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 64 64 8"), "check ok 64 blocks\n");
  ASSERT_EQ(run("write 0:0:0:0 128 64 9"), "wrote 64 blocks\n");
  // The stream is as the fill left it; the verify ends the test.
  Reply q = zktest::parse_passthru(run(zktest::diag_queue({zktest::diag_entry(3, 2)})));
  ASSERT_EQ(q.status, "0") << q.text;
  EXPECT_TRUE(klog_has("Data Verify Test Passed"));

  // The next start takes the memory back for the write cache.
  next_life();
  EXPECT_FALSE(klog_has("Data retention testing"));
  EXPECT_FALSE(klog_has("Cached data lost at power loss"));
  EXPECT_EQ(volume_state(), "OK");
  EXPECT_NE(run("cache").find("enabled yes\n"), std::string::npos) << run("cache");
  ASSERT_EQ(run("write 0:0:0:0 192 64 10"), "wrote 64 blocks\n");
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(64 * k) + " 64 " + std::to_string(7 + k)), "check ok 64 blocks\n")
        << k;
}

}  // namespace
