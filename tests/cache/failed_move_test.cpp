// A write whose data the cache module's engine fails to move into the
// cache: the host is told the write failed, and the cache keeps nothing of
// it, so that neither the lines' old contents nor what the failed move left
// in them reach the drives in place of the data they hold.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_internal.h"
#include "os/os.h"
#include "zkplat/threads.h"
#include "write_back_fixture.h"

namespace {

class FailedMove : public cache_test::WriteBackTest {
 protected:
  // A RAID 0 volume over two drives kept in the directory; the second boot
  // configures the cache on first sight.
  void boot_raid0() {
    earlier_run([&] {
      ASSERT_EQ(boot(machine()), 0);
      ASSERT_NE(run("create 0 0,1 64M").find("created U00"), std::string::npos);
    });
    sim_ = std::make_unique<zkhost::Simulator>(machine());
    raidstack_sob_logging = 1;  // the console's lines reach the kernel log
    ASSERT_EQ(sim_->boot(), 0);
    ASSERT_NE(run("cache").find("enabled yes\n"), std::string::npos) << run("cache");
  }
  std::string dump_since(uint64_t seq) {
    std::string all = "\n";
    for (auto& l : kernel().klog().lines_since(seq)) all += l.text + "\n";
    return all;
  }
  // The drives' own data, read by a controller without the module.
  void boot_without_cache() {
    std::ostringstream bye;
    ASSERT_EQ(sim_->shutdown(bye), 0) << bye.str();
    sim_.reset();
    ASSERT_EQ(boot(machine(false)), 0);
  }
};

// New lines: the first write went around the cache, so the failed write's
// lines are taken for it and hold nothing the drives lack.
TEST_F(FailedMove, AFailedMoveIntoNewLinesLeavesTheDrivesTheirData) {
  boot_raid0();
  ASSERT_NE(run("cache volume 0 off").find("\nok\n"), std::string::npos);
  ASSERT_EQ(run("write 0:0:0:0 0 64 1"), "wrote 64 blocks\n");
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  ASSERT_EQ(run("dma error 1"), "ok\n");
  uint64_t seq = mark();
  EXPECT_EQ(run("write 0:0:0:0 0 64 2").rfind("error", 0), 0u) << "the host is told";
  // The report is a line of its own.
  EXPECT_NE(dump_since(seq).find("\nNO_DMA_WAIT_CACHE completed w/ error=0x20\n"), std::string::npos) << dump_since(seq);
  EXPECT_EQ(run("cachemem lines").find("dirty"), std::string::npos) << run("cachemem lines");
  ASSERT_EQ(run("skip 20"), "ok\n");
  EXPECT_EQ(run("check 0:0:0:0 0 64 1"), "check ok 64 blocks\n");
  boot_without_cache();
  EXPECT_EQ(run("check 0:0:0:0 0 64 1"), "check ok 64 blocks\n");
}

// Lines that already hold dirty data keep it: the drives get the earlier
// write's data, and reads find it, never what the failed one would have
// written.
TEST_F(FailedMove, AFailedMoveIntoDirtyLinesKeepsTheirData) {
  boot_raid0();
  all_latency(1000);
  {
    // Time moves only while the commands wait: the first write's flush is
    // still at the drives when the second write fails.
    zkplat::KernelEntry in;
    ASSERT_EQ(run("write 0:0:0:0 0 64 3"), "wrote 64 blocks\n");
    ASSERT_EQ(run("dma error 1"), "ok\n");
    EXPECT_EQ(run("write 0:0:0:0 0 64 4").rfind("error", 0), 0u);
    EXPECT_EQ(run("check 0:0:0:0 0 64 3"), "check ok 64 blocks\n");
  }
  all_latency(0);
  ASSERT_EQ(run("skip 20"), "ok\n");
  EXPECT_EQ(run("cachemem lines").find("dirty"), std::string::npos) << run("cachemem lines");
  boot_without_cache();
  EXPECT_EQ(run("check 0:0:0:0 0 64 3"), "check ok 64 blocks\n");
}

}  // namespace
