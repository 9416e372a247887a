// A flush to a volume with parity whose data the cache module's engine
// fails to move on its way to the drives (the copy into the row's transfer
// buffer, or its XOR into the parity): the flush fails and its lines stay
// dirty, and the drives get the host's data when the lines are written
// again, never what the failed move left in the buffer. A row with reads is
// not written at all; a whole stripe, which reads nothing, fails when its
// writes end. A host write into a line the failed flush left locked makes it
// an ordinary dirty line again, counted once: the cache neither drops it nor
// switches its backup power off while another locked line still holds dirty
// data.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "write_back_fixture.h"

namespace {

// The host's writes (block, count, pattern) after the volume's first 2048
// blocks were written with pattern 1 around the cache; the engine's next
// operation fails after the write at `fault_after`.
struct FlushFaultWrite {
  int block, count, pattern;
};
struct FlushFaultCase {
  const char* name;
  const char* level;
  std::vector<FlushFaultWrite> writes;
  size_t fault_after;
};

class ParityFlushEngineError : public cache_test::WriteBackTest, public ::testing::WithParamInterface<FlushFaultCase> {
 protected:
  void check_all(const FlushFaultCase& c) {
    // Later writes win where they overlap earlier ones.
    std::vector<int> pattern(2048, 1);
    for (const FlushFaultWrite& w : c.writes)
      for (int b = w.block; b < w.block + w.count; ++b) pattern[b] = w.pattern;
    for (int b = 0; b < 2048;) {
      int e = b;
      while (e < 2048 && pattern[e] == pattern[b]) ++e;
      std::string n = std::to_string(e - b);
      EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(b) + " " + n + " " + std::to_string(pattern[b])),
                "check ok " + n + " blocks\n")
          << b;
      b = e;
    }
  }
};

TEST_P(ParityFlushEngineError, TheLinesStayDirtyAndOnlyTheHostsDataReachesTheDrives) {
  const FlushFaultCase& c = GetParam();
  boot_with_volume({}, c.level);
  ASSERT_NE(run("cache volume 0 off").find("\nok\n"), std::string::npos);
  ASSERT_EQ(run("write 0:0:0:0 0 2048 1"), "wrote 2048 blocks\n");
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  // Slow drives: a flush is still at the drives when the engine's next
  // operation fails.
  all_latency(5000);
  for (size_t i = 0; i < c.writes.size(); ++i) {
    const FlushFaultWrite& w = c.writes[i];
    std::string n = std::to_string(w.count);
    ASSERT_EQ(run("write 0:0:0:0 " + std::to_string(w.block) + " " + n + " " + std::to_string(w.pattern)),
              "wrote " + n + " blocks\n");
    if (i == c.fault_after) {
      ASSERT_EQ(run("dma error 1"), "ok\n");
    }
  }
  ASSERT_EQ(run("skip 30"), "ok\n");
  all_latency(0);
  EXPECT_TRUE(klog_has("flush request failed, U00")) << "the failed flush is reported";
  // The failed flush's lines keep their dirty blocks (and their records).
  EXPECT_NE(run("cachemem lines").find(" dirty 0xffffffff"), std::string::npos) << run("cachemem lines");
  check_all(c);

  // The stop writes the lines again; a controller without the module then
  // reads what the drives hold.
  std::ostringstream bye;
  ASSERT_EQ(sim_->shutdown(bye), 0) << bye.str();
  EXPECT_TRUE(klog_has("stop_background_ios: cache flush succeeded!"));
  sim_.reset();
  ASSERT_EQ(boot(machine(false)), 0);
  check_all(c);
  // The parity agrees with the data: every member's blocks are read back
  // through it with one member gone.
  ASSERT_EQ(run("fail 1"), "failed D001\n");
  check_all(c);
}

// Four drives, strips of 128 blocks: a stripe is 384 blocks.
const FlushFaultWrite kPieces[] = {{0, 64, 2}, {32, 64, 3}};
const FlushFaultWrite kStripes[] = {{384, 384, 4}, {0, 384, 2}, {768, 384, 3}};

INSTANTIATE_TEST_SUITE_P(
    Levels, ParityFlushEngineError,
    ::testing::Values(FlushFaultCase{"Raid5FaultBetweenWrites", "5", {kPieces[0], kPieces[1]}, 0},
                      FlushFaultCase{"Raid5FaultAfterSecondWrite", "5", {kPieces[0], kPieces[1]}, 1},
                      FlushFaultCase{"Raid5WholeStripe", "5", {kStripes[0], kStripes[1], kStripes[2]}, 1},
                      FlushFaultCase{"Raid4FaultBetweenWrites", "4", {kPieces[0], kPieces[1]}, 0},
                      FlushFaultCase{"Raid4FaultAfterSecondWrite", "4", {kPieces[0], kPieces[1]}, 1},
                      FlushFaultCase{"Raid4WholeStripe", "4", {kStripes[0], kStripes[1], kStripes[2]}, 1}),
    [](const ::testing::TestParamInfo<FlushFaultCase>& i) { return std::string(i.param.name); });

}  // namespace
