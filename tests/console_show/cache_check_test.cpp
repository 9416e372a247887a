// The cache integrity check that `show cache_table` ends with, on a set
// whose chain is damaged at more than one link: every fault of the chain is
// reported, not only the first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cache/cache_internal.h"
#include "os/os.h"
#include "support/sim_fixture.h"
#include "zkplat/threads.h"

namespace {

class CacheCheck : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.cache_memory = zktest::kFullModule;  // the smallest module holds no cache
    o.machine.drives = 3;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    ASSERT_NE(run("create 5 0,1,2 16M 16").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      cache.flush_hold = 1;  // the written lines stay in use
    }
    ASSERT_EQ(run("write 0:0:0:0 0 64 1"), "wrote 64 blocks\n");      // tags 0 and 1
    ASSERT_EQ(run("write 0:0:0:0 4096 8 2"), "wrote 8 blocks\n");  // tag 0x80
  }
  void TearDown() override {
    if (sim_) {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      cache.flush_hold = 0;
    }
    zktest::SimTest::TearDown();
  }
  static u32 line_of(u64 tag) {
    for (u32 i = 0; i < cache.total_cache_lines; ++i)
      if (cache.table[i].tag == tag && cache.table[i].volume == 0) return i;
    return CACHE_NO_LINE;
  }
};

TEST_F(CacheCheck, EveryFaultOfAChainIsReported) {
  u32 a, b, c;
  cache_line saved_a, saved_b, saved_c;
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    a = line_of(0);
    b = line_of(1);
    c = line_of(0x80);
    ASSERT_TRUE(a != CACHE_NO_LINE && b != CACHE_NO_LINE && c != CACHE_NO_LINE);
    ASSERT_EQ(cache.set_heads[0], a);
    ASSERT_EQ(cache.table[a].set_next, CACHE_NO_LINE);
    saved_a = cache.table[a];
    saved_b = cache.table[b];
    saved_c = cache.table[c];
    // Set 0's chain runs on through the lines of sets 1 and 0x80: the
    // second link's back pointer is wrong, and so is the third line's set.
    cache.table[a].set_next = b;
    cache.table[b].set_prev = CACHE_NO_LINE;
    cache.table[b].set_next = c;
    cache.table[c].set_prev = b;
  }
  std::string out = run("console show cache_table lba=0");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.table[a] = saved_a;
    cache.table[b] = saved_b;
    cache.table[c] = saved_c;
  }
  char line[96];
  std::snprintf(line, sizeof line, "***SET 0x0, line=0x%X, has incorrect prev pointer = 0xFFFFFFFF\n", b);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  std::snprintf(line, sizeof line, "***SET 0x0 contains line=0x%X which indicates SET=0x1!\n", b);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  std::snprintf(line, sizeof line, "***SET 0x0 contains line=0x%X which indicates SET=0x80!\n", c);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_TRUE(out.find("Checking cache integrity... OK") == std::string::npos) << out;
  EXPECT_NE(run("console show cache_table lba=0").find("Checking cache integrity... OK\n"), std::string::npos);
}

}  // namespace
