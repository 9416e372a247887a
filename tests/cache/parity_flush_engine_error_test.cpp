// A flush to a volume with parity whose data the cache module's engine
// fails to move on its way to the drives (the copy into the row's transfer
// buffer, or its XOR into the parity): the flush fails and its lines stay
// dirty, and the drives get the host's data when the lines are written
// again, never what the failed move left in the buffer. A host write into a
// line the failed flush left locked makes it an ordinary dirty line again,
// counted once: the cache neither drops it nor switches its backup power off
// while another locked line still holds dirty data.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "write_back_fixture.h"

namespace {

struct FlushFaultCase {
  const char* level;
  bool fault_after_second_write;  // else between the two writes
};

class ParityFlushEngineError : public cache_test::WriteBackTest, public ::testing::WithParamInterface<FlushFaultCase> {};

TEST_P(ParityFlushEngineError, TheLinesStayDirtyAndOnlyTheHostsDataReachesTheDrives) {
  const FlushFaultCase& c = GetParam();
  boot_with_volume({}, c.level);
  // The volume's first blocks hold known data, written around the cache.
  ASSERT_NE(run("cache volume 0 off").find("\nok\n"), std::string::npos);
  ASSERT_EQ(run("write 0:0:0:0 0 2048 1"), "wrote 2048 blocks\n");
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  // Slow drives: the first write's flush is still at its reads when the
  // engine's next operation fails.
  all_latency(5000);
  ASSERT_EQ(run("write 0:0:0:0 0 64 2"), "wrote 64 blocks\n");
  if (!c.fault_after_second_write) ASSERT_EQ(run("dma error 1"), "ok\n");
  ASSERT_EQ(run("write 0:0:0:0 32 64 3"), "wrote 64 blocks\n");
  if (c.fault_after_second_write) ASSERT_EQ(run("dma error 1"), "ok\n");
  ASSERT_EQ(run("skip 30"), "ok\n");
  all_latency(0);
  EXPECT_TRUE(klog_has("flush request failed, U00")) << "the failed flush is reported";
  // The failed flush's lines keep their dirty blocks (and their records).
  EXPECT_NE(run("cachemem lines").find(" dirty 0xffffffff"), std::string::npos) << run("cachemem lines");
  EXPECT_EQ(run("check 0:0:0:0 0 32 2"), "check ok 32 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 32 64 3"), "check ok 64 blocks\n");

  // The stop writes the lines again; a controller without the module then
  // reads what the drives hold.
  std::ostringstream bye;
  ASSERT_EQ(sim_->shutdown(bye), 0) << bye.str();
  EXPECT_TRUE(klog_has("stop_background_ios: cache flush succeeded!"));
  sim_.reset();
  ASSERT_EQ(boot(machine(false)), 0);
  EXPECT_EQ(run("check 0:0:0:0 0 32 2"), "check ok 32 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 32 64 3"), "check ok 64 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 96 1952 1"), "check ok 1952 blocks\n");
  // The parity agrees with the data: every member's blocks are read back
  // through it with one member gone.
  ASSERT_EQ(run("fail 1"), "failed D001\n");
  EXPECT_EQ(run("check 0:0:0:0 0 32 2"), "check ok 32 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 32 64 3"), "check ok 64 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 96 1952 1"), "check ok 1952 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(Levels, ParityFlushEngineError,
                         ::testing::Values(FlushFaultCase{"5", false}, FlushFaultCase{"5", true}, FlushFaultCase{"4", false}, FlushFaultCase{"4", true}),
                         [](const ::testing::TestParamInfo<FlushFaultCase>& i) {
                           return std::string("Raid") + i.param.level +
                                  (i.param.fault_after_second_write ? "FaultAfterSecondWrite" : "FaultBetweenWrites");
                         });

}  // namespace
