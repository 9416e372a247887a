// The write-back cache on a machine with the cache module, driven as the
// host drives it: the cache's start on a configuration with a volume, host
// writes absorbed into the module's memory and flushed to slow drives
// later, reads served from the lines, the stop that flushes, the memory
// test that fails on a stuck bit, and the volume's removal while its lines
// are dirty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache/cache_internal.h"
#include "monitor/pms.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "tasks/io_path.h"
#include "write_back_fixture.h"

namespace {

using WriteBack = cache_test::WriteBackTest;

// The volume's cache counters of the performance statistics.
uint32_t volume_stat(uint32_t volume, uint32_t offset) {
  uint32_t v;
  memcpy(&v, pms_record.VolumeData + volume * 320 + offset, 4);
  return v;
}

TEST_F(WriteBack, StartsOnTheSecondBootWithItsSignatureAndTestedMemory) {
  boot_with_volume();
  EXPECT_TRUE(klog_has("Pre-initializing Cache Controller"));
  EXPECT_TRUE(klog_has("Starting Cache Mem Test (start=0x"));
  EXPECT_TRUE(klog_has(", size=0x20000000)..."));
  EXPECT_TRUE(klog_has("PASSED: Cache Mem Test"));
  EXPECT_TRUE(klog_has("Initializing cache: Write=512 MiB, Read=0 MiB"));
  EXPECT_EQ(run("cachemem 8 40"),
            "54 68 69 73 20 69 73 20 74 68 65 20 73 69 67 6e 61 74 75 72 65 20 66 6f 72 20 61 20 63 61 63 68 65 "
            "20 62 6f 61 72 64 21\n");  // "This is the signature for a cache board!"
  EXPECT_EQ(run("cachemem 48 4"), "02 00 00 00\n");
}

// Slow members keep the flush out: the data sit dirty in the module's
// lines (status records name them, backup power keeps the signature whole)
// and not on the drives; time lets the flush write data and parity, after
// which the lines are clean, the signature's first word is destroyed, and
// reads are hits.
TEST_F(WriteBack, WritesSitInTheModuleUntilTheFlushWritesDataAndParity) {
  boot_with_volume();
  {
    // Performance statistics run: the cache counts into the volume's record.
    zkplat::KernelEntry in;
    memset(pms_record.VolumeData, 0, sizeof pms_record.VolumeData);
    IoPathVars.pms_running = 1;
  }
  for (int d = 0; d < 4; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 2000"), "ok\n");
  uint64_t writes_before = drive_counts("writes");
  std::string lines;
  {
    // Time moves only while the commands wait, not while the host keeps
    // this thread from its next command: the members' answers stay due.
    zkplat::KernelEntry in;
    ASSERT_EQ(run("write 0:0:0:0 0 256 7"), "wrote 256 blocks\n");
    lines = run("cachemem lines");
    for (int t = 0; t < 8; ++t) {
      std::string want = "volume 0 tag 0x" + std::to_string(t) + " dirty 0xffffffff";
      EXPECT_NE(lines.find(want), std::string::npos) << lines;
    }
    EXPECT_NE(lines.find("signature first word 54 68 69 73"), std::string::npos) << lines;
    EXPECT_LE(drive_counts("writes") - writes_before, 3u) << "no more than the flush's first stripe has started";
    EXPECT_EQ(volume_stat(0, VOL_POSTED_WRITES), 1u);
  }

  for (int d = 0; d < 4; ++d) run("latency " + std::to_string(d) + " 0");
  ASSERT_EQ(run("skip 30"), "ok\n");
  lines = run("cachemem lines");
  EXPECT_EQ(lines.find("volume"), std::string::npos) << lines;
  EXPECT_NE(lines.find("signature first word 99 99 99 99"), std::string::npos) << lines;
  EXPECT_GT(drive_counts("writes"), writes_before);
  ASSERT_EQ(run("check 0:0:0:0 0 256 7"), "check ok 256 blocks\n");
  uint64_t reads = drive_counts("reads");
  uint32_t hits = volume_stat(0, VOL_CACHE_HITS);
  ASSERT_EQ(run("check 0:0:0:0 0 256 7"), "check ok 256 blocks\n");
  EXPECT_EQ(drive_counts("reads"), reads) << "the range is read from the cache";
  EXPECT_GT(volume_stat(0, VOL_CACHE_HITS), hits);
  // Every dirty block was flushed once; a read of blocks never written is
  // a miss.
  EXPECT_GE(volume_stat(0, VOL_FLUSH_REQUESTS), 1u);
  EXPECT_EQ(volume_stat(0, VOL_SECTORS_FLUSHED), 256u);
  EXPECT_EQ(volume_stat(0, VOL_CACHE_MISSES), 0u);
  ASSERT_NE(run("read 0:0:0:0 8192 64").find("read 64 blocks"), std::string::npos);
  EXPECT_EQ(volume_stat(0, VOL_CACHE_MISSES), 1u);
  EXPECT_EQ(volume_stat(1, VOL_CACHE_MISSES), 0u);
}

// The stop flushes what is dirty; a run without the module finds every
// acknowledged write on the drives.
TEST_F(WriteBack, TheStopFlushesAndTheDrivesHoldEveryWrite) {
  boot_with_volume();
  for (int d = 0; d < 4; ++d) run("latency " + std::to_string(d) + " 500");
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(run("write 0:0:0:0 " + std::to_string(i * 1000) + " 64 " + std::to_string(11 + i)),
              "wrote 64 blocks\n");
  EXPECT_NE(run("cachemem lines").find("volume 0"), std::string::npos);
  std::ostringstream bye;
  EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
  EXPECT_TRUE(klog_has("stop_background_ios: cache flush succeeded!"));
  sim_.reset();

  sim_ = std::make_unique<zkhost::Simulator>(machine(false));
  ASSERT_EQ(sim_->boot(), 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(i * 1000) + " 64 " + std::to_string(11 + i)),
              "check ok 64 blocks\n");
}

// Deleting the volume while its dirty lines sit in its simple list leaves
// no status record, nothing queued and no lockup; a new volume caches again.
TEST_F(WriteBack, DeletingAVolumeWithDirtyLinesEmptiesItsQueue) {
  boot_with_volume();
  for (int d = 0; d < 4; ++d) run("latency " + std::to_string(d) + " 3000");
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(run("write 0:0:0:0 " + std::to_string(i * 64) + " 64 3"), "wrote 64 blocks\n");
  EXPECT_NE(run("cachemem lines").find("volume 0"), std::string::npos);
  for (int d = 0; d < 4; ++d) run("latency " + std::to_string(d) + " 0");
  run("delete 0");
  ASSERT_EQ(run("skip 5"), "ok\n");
  EXPECT_EQ(run("cachemem lines").find("volume"), std::string::npos);
  EXPECT_FALSE(sim().fatal());
  ASSERT_NE(run("create 5 0,1,2,3 64M").find("created U00"), std::string::npos);
  for (int d = 0; d < 4; ++d) run("latency " + std::to_string(d) + " 2000");
  ASSERT_EQ(run("write 0:0:0:0 0 32 5"), "wrote 32 blocks\n");
  EXPECT_NE(run("cachemem lines").find("volume 0 tag 0x0"), std::string::npos);
  for (int d = 0; d < 4; ++d) run("latency " + std::to_string(d) + " 0");
  ASSERT_EQ(run("skip 10"), "ok\n");
  EXPECT_EQ(run("check 0:0:0:0 0 32 5"), "check ok 32 blocks\n");
}

// A stuck bit in the module's memory fails the memory test: the cache stays
// off with reason 18, recorded as a controller event, and writes go
// straight to the drives.
TEST_F(WriteBack, AStuckBitFailsTheMemoryTestAndKeepsTheCacheOff) {
  boot_with_volume([](zksim::Machine& m) {
    m.cache_registers()->with_dma([](zksim::DmaEngine& e) {
      // Stuck at 1 in eight places: the test's pattern has some of them 0.
      for (int i = 0; i < 8; ++i) e.memory_faults().stuck.emplace_back((3u << 20) + 977 * i, i);
      e.apply_stuck();
      return true;
    });
  });
  EXPECT_TRUE(klog_has("FAILED: Cache Mem Test: LFSR Check Failed at Block 0"));
  // Recorded in the configuration (the event, class 2 code 4, is one the
  // event log keeps out of its saved log).
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(global_ris->ctlr.cache_flags & 0x03, 0x03) << "configured, disabled with a recorded reason";
  EXPECT_EQ(global_ris->ctlr.reserved_20d[0], 18);
  EXPECT_FALSE(klog_has("Initializing cache: Write="));
  uint64_t writes = drive_counts("writes");
  ASSERT_EQ(run("write 0:0:0:0 0 32 9"), "wrote 32 blocks\n");
  EXPECT_GT(drive_counts("writes"), writes) << "the write went to the drives";
}

}  // namespace

namespace {

// A correctable memory error in the module reaches the cache NVRAM device:
// one read error counted and logged (address / 8, length), the marker
// entry after it.
TEST_F(WriteBack, ACorrectableErrorIsCountedAndLoggedInTheCacheNvram) {
  boot_with_volume();
  ASSERT_EQ(run("ecc 1 0x40000"), "ok\n");
  ASSERT_EQ(run("skip 5"), "ok\n");
  EXPECT_EQ(run("nvram 3 0 20"), "01 00 00 00 00 80 00 00 01 00 00 00 00 00 00 00 00 00 00 00\n");
}

}  // namespace
