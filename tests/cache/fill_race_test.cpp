// Writes into lines the drives are still filling for a read-ahead: slow
// members keep the fill in flight while the host writes into its lines. A
// write waits for the fill, so that what the fill brings cannot land over
// the data it wrote; the host then reads its own data, and the drives get
// it.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_internal.h"
#include "io_pattern.h"
#include "management_client.h"
#include "os/os.h"
#include "ris/ris.h"
#include "support/sim_fixture.h"
#include "zkplat/threads.h"

namespace {

class FillRace : public zktest::SimTest {
 protected:
  // A RAID 1 volume whose data are on the drives and not in the cache.
  // With the module, writes go into its write lines; without, only the read
  // cache in host memory fills lines and writes go to the drives.
  void boot_volume(bool module) {
    zkhost::SimOptions o = zktest::memory_machine("ahci", module);
    if (module) o.machine.cache_memory = zktest::kFullModule;
    o.machine.rac = true;
    o.machine.rac_size = 4ull << 20;  // a small read cache in host memory
    ASSERT_EQ(boot(o), 0);
    ASSERT_NE(run("create 1 0,1 8M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_NE(run("cache volume 0 on").find("ok\n"), std::string::npos);
    ASSERT_NE(run("cache").find("enabled yes\n"), std::string::npos) << run("cache");
    ASSERT_EQ(run("write 0:0:0:0 0 4096 5"), "wrote 4096 blocks\n");
    // Nothing of it stays cached: the reads below miss.
    ASSERT_NE(run("cache volume 0 on").find("ok\n"), std::string::npos);
  }
  // Sequential reads until one leaves a read-ahead at the drives; the first
  // tag it fills, or all ones.
  u64 start_read_ahead() {
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(i * 64) + " 64 5"), "check ok 64 blocks\n") << i;
      OS_global_lock_guard g;
      if (!cache.read_ahead_reqs_pending) continue;
      u64 first = ~0ull;
      for (u32 line = 0; line < cache.num_real_cache_lines; ++line)
        if ((cache.usage[line] & CU_READ_LOCK) && cache.table[line].volume == 0 && cache.table[line].tag < first)
          first = cache.table[line].tag;
      return first;
    }
    return ~0ull;
  }
  static u32 waits(u32 reason) {
    OS_global_lock_guard g;
    return cache.retry_wait_total[reason];
  }
};

TEST_F(FillRace, AWriteIntoALineBeingFilledWaitsForTheFillAndKeepsItsData) {
  boot_volume(true);
  ASSERT_EQ(run("latency 0 1000"), "ok\n");
  ASSERT_EQ(run("latency 1 1000"), "ok\n");
  u64 tag;
  u32 fill_waits;
  {
    // Time moves only while the commands wait: the fill stays in flight
    // from the read that started it to the write.
    zkplat::KernelEntry in;
    tag = start_read_ahead();
    ASSERT_NE(tag, ~0ull) << "no read-ahead was sent";
    fill_waits = waits(1);
    ASSERT_EQ(run("write 0:0:0:0 " + std::to_string(tag * 32 + 8) + " 16 6"), "wrote 16 blocks\n");
    EXPECT_EQ(waits(1), fill_waits + 1) << "the write waited for the fill";
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(tag * 32 + 8) + " 16 6"), "check ok 16 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(tag * 32) + " 8 5"), "check ok 8 blocks\n");
  }
  ASSERT_EQ(run("latency 0 0"), "ok\n");
  ASSERT_EQ(run("latency 1 0"), "ok\n");
  ASSERT_EQ(run("skip 20"), "ok\n");
  // The cache laid out again holds nothing: the reads go to the drives.
  ASSERT_NE(run("cache volume 0 on").find("ok\n"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(tag * 32 + 8) + " 16 6"), "check ok 16 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(tag * 32 + 24) + " 40 5"), "check ok 40 blocks\n");
  EXPECT_FALSE(klog_has("Cache Request Failed"));
}

// A write to media (a host write with FUA while the configuration asks for
// those to go through) over a line being filled and the cached line before
// it goes to the drives at once: the cached line leaves the cache, and the
// line being filled keeps its fill, which takes none of the written blocks
// as valid (it may have read them before the write landed). The host reads
// its own data on both sides.
TEST_F(FillRace, AWriteToMediaOverALineBeingFilledReadsBackOnBothSides) {
  boot_volume(false);
  {
    zkplat::KernelEntry in;
    global_ris->ctlr.cache_cfg_flags |= 0x02;
  }
  ASSERT_EQ(run("latency 0 1000"), "ok\n");
  ASSERT_EQ(run("latency 1 1000"), "ok\n");
  {
    zkplat::KernelEntry in;
    u64 tag = start_read_ahead();
    ASSERT_NE(tag, ~0ull) << "no read-ahead was sent";
    u64 lba = tag * 32 - 8;  // the last 8 blocks of the line before, the first 8 of the line
    {
      OS_global_lock_guard g;
      u32 before = find_line_in_set(cache_set_of(0, tag - 1), tag - 1, 0);
      ASSERT_TRUE(before < cache.num_real_cache_lines && (cache.table[before].valid_bits & 0xFF) == 0xFF)
          << "the line before holds the drives' data";
    }
    zkhost::PassthruCommand w;
    w.lun = {0, 0, 0, 0x40, 0, 0, 0, 0};
    w.cdb = {0x2A, 0x08, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 16, 0};
    w.out.resize(16 * zkhost::kIoBlockBytes);
    for (u32 b = 0; b < 16; ++b) zkhost::io_pattern_block(6, lba + b, w.out.data() + b * zkhost::kIoBlockBytes);
    ASSERT_TRUE(zkhost::passthru_command(sim(), w).ok());
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(lba) + " 8 6"), "check ok 8 blocks\n") << "the line before";
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(lba) + " 16 6"), "check ok 16 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(lba - 8) + " 8 5"), "check ok 8 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 " + std::to_string(lba + 16) + " 8 5"), "check ok 8 blocks\n");
  }
  EXPECT_FALSE(klog_has("Cache Request Failed"));
}

}  // namespace
