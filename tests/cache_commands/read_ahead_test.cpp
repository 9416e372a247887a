// Reads that miss the cache: a stream of sequential reads is remembered,
// widened to whole lines and read ahead into the read cache in host
// memory, so that the members see fewer reads than the host sent; a read
// whose next lines are already there reads a group of 16 lines further on;
// the read-ahead stops at the volume's end.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache.h"
#include "cache_commands_fixture.h"

namespace {

using namespace cache_commands_test;
using ReadAhead = CacheCommandsTest;

constexpr int kReads = 64, kBlocks = 64;

TEST_F(ReadAhead, SequentialReadsOfUncachedDataSendTheMembersFewerReads) {
  earlier_run([&] {
    ASSERT_EQ(boot(machine()), 0);
    ASSERT_NE(run("create 5 0,1,2,3 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 4096 3"), "wrote 4096 blocks\n");
    ASSERT_EQ(run("write 0:0:0:0 28672 4096 4"), "wrote 4096 blocks\n");
  });
  ASSERT_EQ(boot(machine()), 0);  // the cache is empty and configured on first sight
  ASSERT_NE(run("cache").find("enabled yes\n"), std::string::npos) << run("cache");
  // A read-ahead goes to the drives after the read that started it has
  // been answered: counts are taken once none is left.
  auto settled = [&] { return zktest::eventually(kernel(), [] { return cache.read_ahead_reqs_pending == 0; }); };
  // The first half of the stream runs the read-ahead up to its depth (16
  // groups of 16 lines ahead); the second half is the steady state.
  constexpr int kHalf = kReads / 2;
  uint64_t half = 0, last = 0;
  u32 deep = cache.deep_read_ahead_total;
  for (int i = 0; i < kReads; ++i) {
    if (i == kHalf || i == kReads - 1) {
      ASSERT_TRUE(settled());
      (i == kHalf ? half : last) = drive_counts("reads");
    }
    ASSERT_EQ(run("check 0:0:0:0 " + std::to_string(i * kBlocks) + " 64 3"), "check ok 64 blocks\n") << i;
  }
  ASSERT_TRUE(settled());
  uint64_t sent = drive_counts("reads") - half;
  EXPECT_LT(sent, uint64_t(kReads - kHalf)) << "the members read ahead";
  EXPECT_GT(cache.deep_read_ahead_total, deep) << "groups of 16 lines further on were read ahead";
  EXPECT_EQ(drive_counts("reads"), last) << "the last read is served from the read-ahead";

  // To the volume's end (16 MiB over three data drives): no read-ahead
  // asks for blocks past it.
  for (int i = 0; i < kReads; ++i)
    ASSERT_EQ(run("check 0:0:0:0 " + std::to_string(28672 + i * kBlocks) + " 64 4"), "check ok 64 blocks\n") << i;
  EXPECT_EQ(cache.read_ahead_fatal_err_count, 0u);
  EXPECT_FALSE(klog_has("Cache Request Failed"));
}

// On a volume whose strip holds many lines, a widened read that ends
// inside a strip is not cut back past its own start: small reads in the
// middle of a strip are widened and served whole.
TEST_F(ReadAhead, ReadsWidenedInsideAWideStripAreServedWhole) {
  earlier_run([&] {
    ASSERT_EQ(boot(machine()), 0);
    ASSERT_NE(run("create 5 0,1,2,3 16M 512").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 4096 5"), "wrote 4096 blocks\n");
  });
  ASSERT_EQ(boot(machine()), 0);
  // One line a read, from the sixth line of a 16-line strip on.
  for (int i = 0; i < 24; ++i)
    ASSERT_EQ(run("check 0:0:0:0 " + std::to_string(160 + i * 32) + " 32 5"), "check ok 32 blocks\n") << i;
  EXPECT_EQ(cache.read_ahead_fatal_err_count, 0u);
}

}  // namespace
