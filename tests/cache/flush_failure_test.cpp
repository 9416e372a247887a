// Flushes that the drives refuse: a RAID 0 member that fails every write
// in the volume's range. The volume stays OK (a write error on a volume
// without redundancy fails the request, not the drive), so each flush's
// request completes with a failure: the first five are reported, the lines
// stay locked with their dirty blocks, and once the fault is gone the stop
// writes them.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_internal.h"
#include "os/os.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "write_back_fixture.h"

namespace {

using FlushFailure = cache_test::WriteBackTest;

// Volume blocks k x 2048 lie in drive 0's strips (strip 128, four drives):
// each write is a flush of its own.
constexpr int kWrites = 7;
std::string at(int k) { return std::to_string(k * 2048); }

TEST_F(FlushFailure, FailedFlushesLockTheirLinesUntilTheStopWritesThem) {
  boot_with_volume({}, "0");
  ASSERT_EQ(run("ata-error 0 write 0 32768 0x20"), "ok\n");
  uint64_t seq = mark();
  for (int k = 0; k < kWrites; ++k)
    ASSERT_EQ(run("write 0:0:0:0 " + at(k) + " 32 " + std::to_string(20 + k)), "wrote 32 blocks\n");
  ASSERT_EQ(run("skip 20"), "ok\n");

  EXPECT_EQ(count_since(seq, "flush request failed, U00 LBA=0x"), 5u);
  EXPECT_EQ(count_since(seq, "st=0x4"), 5u) << "the request's status";
  EXPECT_EQ(count_since(seq, "(not displaying additional flush errors)"), 1u);
  EXPECT_EQ(get_logical_volume_state(0), VOL_STATE_OK);
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    EXPECT_EQ(cache.lines_perm_locked, static_cast<u32>(kWrites));
    EXPECT_EQ(cache.flush_fatal_error_count, static_cast<u32>(kWrites));
    EXPECT_EQ(DirtyQLength(), 0u);
    for (int k = 0; k < kWrites; ++k) {
      u64 tag = static_cast<u64>(k) * 64;
      u32 line = find_line_in_set(cache_set_of(0, tag), tag, 0);
      ASSERT_NE(line, CACHE_NO_LINE) << k;
      EXPECT_EQ(cache.usage[line], CU_FLUSH_ERROR) << k;
      EXPECT_EQ(cache.table[line].dirty_bits, 0xFFFFFFFFu) << k;
    }
  }
  std::string lines = run("cachemem lines");
  for (int k = 0; k < kWrites; ++k) {
    char want[64];
    snprintf(want, sizeof want, "volume 0 tag 0x%x dirty 0xffffffff", k * 64);
    EXPECT_NE(lines.find(want), std::string::npos) << lines;
  }

  // The stop resets the locked lines onto the queue and writes them.
  ASSERT_EQ(run("clear 0"), "ok\n");
  std::ostringstream bye;
  EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
  EXPECT_TRUE(klog_has("stop_background_ios: cache flush succeeded!"));
  EXPECT_FALSE(klog_has("DQNext clean line!"));
  EXPECT_FALSE(sim().fatal());
  sim_.reset();

  sim_ = std::make_unique<zkhost::Simulator>(machine(false));
  ASSERT_EQ(sim_->boot(), 0);
  for (int k = 0; k < kWrites; ++k)
    EXPECT_EQ(run("check 0:0:0:0 " + at(k) + " 32 " + std::to_string(20 + k)), "check ok 32 blocks\n") << k;
}

}  // namespace
