// Lines the cache module takes from the cache for its own use and gives
// back, on a machine whose cache has a read cache beside the module's
// memory: the layout is made again over the lines left, write lines only
// in the backed memory, and the cache runs on through every refusal.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_internal.h"
#include "cache_commands_fixture.h"
#include "os/os.h"

namespace {

class ModuleLines : public cache_commands_test::CacheCommandsTest {
 protected:
  uint64_t mark() { return kernel().klog().next_seq(); }
  size_t count_since(uint64_t seq, const std::string& text) { return kernel().klog().count(text, seq); }
};

TEST_F(ModuleLines, TakenLinesStayOutOfTheLayoutAndComeBack) {
  boot_configured();
  ASSERT_TRUE(klog_has("Initializing cache: Write=512 MiB, Read=16 MiB"));
  u32 lines = 0;
  {
    zkplat::KernelEntry in;
    lines = cache.num_real_cache_lines;
    ASSERT_EQ(lines, 528u * 64);
    // No share recorded by the module (0 %): the lines after the taken
    // range would all be write lines, 523 MiB; the backed memory holds 512
    // and the rest reads.
    uint64_t seq = mark();
    EXPECT_EQ(cache_lines_lock(200, 64), 0u);
    EXPECT_EQ(count_since(seq, "Initializing cache: Write=512 MiB, Read=11 MiB"), 1u);
    EXPECT_EQ(cfg_write_mib(), 512u);
    EXPECT_EQ(cfg_read_mib(), 11u);
    EXPECT_EQ(cache.enabled, 1);
    for (u32 l = 200; l < 264; ++l) ASSERT_EQ(cache.usage[l], CU_LOCKED) << l;

    // A range past the last line is refused before the cache stops.
    EXPECT_EQ(cache_lines_lock(lines - 10, 64), CACHE_NO_LINE);
    EXPECT_EQ(cache.enabled, 1);
    // A range that meets a taken line is refused with its marks undone;
    // the configuration stop ends (the cache is invalidated at the next
    // host request, as after any stop, and runs again).
    EXPECT_EQ(cache_lines_lock(190, 20), CACHE_NO_LINE);
    for (u32 l = 190; l < 200; ++l) EXPECT_EQ(cache.usage[l], 0) << l;
    EXPECT_EQ(cache.usage[200], CU_LOCKED);
    EXPECT_EQ(cache.trying_to_config, 0);
  }
  ASSERT_EQ(run("write 0:0:0:0 0 256 9"), "wrote 256 blocks\n");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    EXPECT_EQ(cache.invalidate_pending, 0);
    EXPECT_EQ(update_cache_status_now(), 1u);
  }
  // Host writes find lines around the taken ones, which no invalidation
  // gives back to the cache.
  ASSERT_EQ(run("write 0:0:0:0 0 256 7"), "wrote 256 blocks\n");
  ASSERT_EQ(run("check 0:0:0:0 0 256 7"), "check ok 256 blocks\n");
  {
    zkplat::KernelEntry in;
    for (u32 l = 200; l < 264; ++l) ASSERT_EQ(cache.usage[l], CU_LOCKED) << l;
    for (u32 l = 200; l < 264; ++l) ASSERT_EQ(cache.table[l].volume, CACHE_VOLUMES) << l;
    uint64_t seq = mark();
    EXPECT_EQ(cache_lines_unlock(200, 64), 0u);
    EXPECT_EQ(count_since(seq, "unlock_cache_lines: cache line not locked."), 0u);
    EXPECT_EQ(cache.usage[230], 0);
    EXPECT_EQ(cache.enabled, 1);
    seq = mark();
    EXPECT_EQ(cache_lines_unlock(300, 1), 0u);
    EXPECT_EQ(count_since(seq, " unlock_cache_lines: cache line not locked. 0x12C"), 1u);
  }
  ASSERT_EQ(run("check 0:0:0:0 0 256 7"), "check ok 256 blocks\n");
}

}  // namespace
