// What one flush takes: on a RAID 0 volume (strip 128 over four drives, a
// stripe of 128 lines) the dirty lines of a whole stripe go to the drives
// as one request, and its data land where the host wrote them.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_internal.h"
#include "os/os.h"
#include "write_back_fixture.h"

namespace {

using Flush = cache_test::WriteBackTest;

TEST_F(Flush, AWholeStripeOfDirtyLinesGoesAsOneRequest) {
  boot_with_volume({}, "0");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.flush_hold = 1;
  }
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(run("write 0:0:0:0 " + std::to_string(i * 1024) + " 1024 " + std::to_string(40 + i)),
              "wrote 1024 blocks\n");
  all_latency(3000);
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    ASSERT_EQ(DirtyQLength(), 128u);
    cache.flush_hold = 0;
  }
  ASSERT_EQ(run("skip 1"), "ok\n");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    EXPECT_EQ(cache.flush_write_reqs_pending, 1u);
    u32 flushing = 0;
    for (u32 t = 0; t < 128; ++t) {
      u32 line = find_line_in_set(cache_set_of(0, t), t, 0);
      if (line != CACHE_NO_LINE && (cache.usage[line] & CU_FLUSHING)) ++flushing;
    }
    EXPECT_EQ(flushing, 128u);
  }
  all_latency(0);
  ASSERT_EQ(run("skip 30"), "ok\n");
  EXPECT_EQ(run("cachemem lines").find("volume"), std::string::npos);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(i * 1024) + " 1024 " + std::to_string(40 + i)),
              "check ok 1024 blocks\n");
}

}  // namespace

namespace {

// On RAID 5 a flush reads its lines for parity as it goes: a host write
// into them waits for that flush to end (its drive writes done before the
// host has its answer), then lands in the cache and reaches the drives
// with the next flush.
TEST_F(Flush, AWriteIntoLinesAParityFlushReadsWaitsForIt) {
  boot_with_volume();
  all_latency(3000);
  ASSERT_EQ(run("write 0:0:0:0 0 32 1"), "wrote 32 blocks\n");
  ASSERT_EQ(run("skip 1"), "ok\n");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    u32 line = find_line_in_set(cache_set_of(0, 0), 0, 0);
    ASSERT_NE(line, CACHE_NO_LINE);
    ASSERT_TRUE(cache.usage[line] & CU_FLUSHING) << "the first flush is under way";
    EXPECT_EQ(cache.table[line].line_flags & CLF_FLUSH_BIT6, CLF_FLUSH_BIT6);
  }
  uint64_t writes = drive_counts("writes");
  ASSERT_EQ(run("write 0:0:0:0 0 32 2"), "wrote 32 blocks\n");
  EXPECT_GT(drive_counts("writes"), writes) << "answered only after the first flush wrote";
  all_latency(0);
  ASSERT_EQ(run("skip 20"), "ok\n");
  EXPECT_EQ(run("cachemem lines").find("volume"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 0 32 2"), "check ok 32 blocks\n");
}

}  // namespace

namespace {

// Half a RAID 5 stripe rewritten after the whole stripe was flushed: the
// other half, clean and whole in the cache, rides along, so the flush
// writes the full stripe and reads nothing for parity.
TEST_F(Flush, CleanLinesOfTheStripeMakeItAFullStripeWrite) {
  boot_with_volume();
  ASSERT_EQ(run("write 0:0:0:0 0 384 1"), "wrote 384 blocks\n");  // a stripe: 12 lines
  ASSERT_EQ(run("skip 20"), "ok\n");
  ASSERT_EQ(run("cachemem lines").find("volume"), std::string::npos);
  uint64_t reads = drive_counts("reads");
  ASSERT_EQ(run("write 0:0:0:0 0 192 2"), "wrote 192 blocks\n");
  ASSERT_EQ(run("skip 20"), "ok\n");
  EXPECT_EQ(run("cachemem lines").find("volume"), std::string::npos);
  EXPECT_EQ(drive_counts("reads"), reads) << "no read for parity";
  EXPECT_EQ(run("check 0:0:0:0 0 192 2"), "check ok 192 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 192 192 1"), "check ok 192 blocks\n");
}

}  // namespace

namespace {

// A line whose dirty blocks 0-3 and 8-11 leave blocks 4-7 out: the flush
// reads what the line lacks from the drives first (the dirty blocks to the
// bit bucket), then writes the line in one request. When the line holds
// blocks 4-7 already, it is written as one run 0-11 without a read.
class FillRead : public cache_test::WriteBackTest {
 protected:
  void hold(bool on) {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.flush_hold = on ? 1 : 0;
  }
  void empty_cache() {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    ASSERT_EQ(DirtyQLength(), 0u);
    invalidate_cache();
  }
  struct Counts {
    uint64_t reads, read_blocks, writes, write_blocks;
  };
  Counts counts() {
    return {drive_counts("reads"), drive_counts("read blocks"), drive_counts("writes"), drive_counts("write blocks")};
  }
};

TEST_F(FillRead, GapsInADirtyLineAreReadFirstAndTheLineWrittenInOnePiece) {
  boot_with_volume({}, "0");
  // Blocks 0-31 on the drives; the cache then forgets them.
  ASSERT_EQ(run("write 0:0:0:0 0 32 30"), "wrote 32 blocks\n");
  ASSERT_EQ(run("skip 20"), "ok\n");
  empty_cache();
  hold(true);
  ASSERT_EQ(run("write 0:0:0:0 0 4 31"), "wrote 4 blocks\n");
  ASSERT_EQ(run("write 0:0:0:0 8 4 32"), "wrote 4 blocks\n");
  Counts before = counts();
  hold(false);
  ASSERT_EQ(run("skip 20"), "ok\n");
  Counts after = counts();
  EXPECT_EQ(after.reads - before.reads, 1u) << "one fill read";
  EXPECT_EQ(after.read_blocks - before.read_blocks, 28u) << "blocks 4-31, 8-11 to the bit bucket";
  EXPECT_EQ(after.writes - before.writes, 1u) << "then one write of the whole line";
  EXPECT_EQ(after.write_blocks - before.write_blocks, 32u);
  EXPECT_EQ(run("cachemem lines").find("volume"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 0 4 31"), "check ok 4 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 4 4 30"), "check ok 4 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 8 4 32"), "check ok 4 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 12 20 30"), "check ok 20 blocks\n");

  // Blocks 4-7 held (valid, clean) between the dirty runs: one write of
  // blocks 0-11 of the line, no read.
  empty_cache();
  ASSERT_EQ(run("write 0:0:0:0 64 12 33"), "wrote 12 blocks\n");
  ASSERT_EQ(run("skip 20"), "ok\n");
  hold(true);
  ASSERT_EQ(run("write 0:0:0:0 64 4 34"), "wrote 4 blocks\n");
  ASSERT_EQ(run("write 0:0:0:0 72 4 35"), "wrote 4 blocks\n");
  before = counts();
  hold(false);
  ASSERT_EQ(run("skip 20"), "ok\n");
  after = counts();
  EXPECT_EQ(after.reads, before.reads);
  EXPECT_EQ(after.writes - before.writes, 1u);
  EXPECT_EQ(after.write_blocks - before.write_blocks, 12u);
  EXPECT_EQ(run("check 0:0:0:0 64 4 34"), "check ok 4 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 68 4 33"), "check ok 4 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 72 4 35"), "check ok 4 blocks\n");
  EXPECT_FALSE(sim().fatal());
}

}  // namespace
