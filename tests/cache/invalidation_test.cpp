// Emptying the whole cache while lines are dirty and queued, some in their
// volume's simple list and some in its tree: every line leaves the dirty
// queue (found by the tag it still has), every set is emptied, and the
// same range then takes writes and flushes them as before. No status record
// names the dropped data, which a restart would otherwise bring back over
// newer writes.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_internal.h"
#include "os/os.h"
#include "write_back_fixture.h"

namespace {

using Invalidation = cache_test::WriteBackTest;

TEST_F(Invalidation, TheWholeCacheLeavesTheQueueAndItsSetsBeforeItsTagsChange) {
  boot_with_volume();
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.flush_hold = 1;  // the lines stay queued
  }
  ASSERT_EQ(run("write 0:0:0:0 0 256 7"), "wrote 256 blocks\n");
  u32 lines[8];
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    ASSERT_EQ(DirtyQLength(), 8u);
    for (u32 t = 0; t < 8; ++t) {
      lines[t] = find_line_in_set(cache_set_of(0, t), t, 0);
      ASSERT_NE(lines[t], CACHE_NO_LINE);
      // Half of them move into the volume's tree, as the flush's merge does.
      if (t % 2) {
        DirtyQRemove(lines[t]);
        ASSERT_EQ(DirtyQAdd(lines[t]), 1u);
        ASSERT_EQ(DirtyQCheckLinePresent(lines[t]), 1u);
      }
    }
    invalidate_cache();
    EXPECT_EQ(DirtyQLength(), 0u);
    for (u32 t = 0; t < 8; ++t) {
      EXPECT_EQ(DirtyQCheckLinePresent(lines[t]), 0u) << t;
      EXPECT_EQ(cache.usage[lines[t]], 0u) << t;
      EXPECT_EQ(cache.set_heads[cache_set_of(0, t)], CACHE_NO_LINE) << "set of tag " << t;
      EXPECT_EQ(find_line_in_set(cache_set_of(0, t), t, 0), CACHE_NO_LINE) << t;
    }
    cache.flush_hold = 0;
  }
  EXPECT_EQ(run("cachemem lines").find("volume"), std::string::npos) << "no record names the old data";
  // The range caches and flushes again.
  ASSERT_EQ(run("write 0:0:0:0 0 256 8"), "wrote 256 blocks\n");
  ASSERT_EQ(run("skip 20"), "ok\n");
  EXPECT_EQ(run("cachemem lines").find("volume"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 0 256 8"), "check ok 256 blocks\n");
  EXPECT_FALSE(sim().fatal());
}

}  // namespace
