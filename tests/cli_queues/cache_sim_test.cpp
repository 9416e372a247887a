// The console's cache sections on a machine with the cache module: the set
// statistics of an empty and of a written cache, the line table by unit and
// by block with the dirty lines the held flush leaves, and the integrity
// check on a sound cache and on one damaged through its own tables.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cache/cache_internal.h"
#include "os/os.h"
#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "zkplat/threads.h"

namespace {

using zktest::has;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Rows of the line table: they begin with four hexadecimal digits and " U".
std::vector<std::string> rows(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.size() > 8 && l.compare(4, 2, " U") == 0) out.push_back(l);
  return out;
}

class CliCache : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.cache_memory = zktest::kFullModule;  // the smallest module holds no cache
    o.machine.drives = 3;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    ASSERT_NE(run("create 5 0,1,2 16M 16").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    std::string on = run("cache volume 0 on");
    ASSERT_NE(on.find("\nok\n"), std::string::npos) << on;
    total_ = cache.total_cache_lines;
    ASSERT_GT(total_, 0u);
  }
  void TearDown() override {
    if (sim_) {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      cache.flush_hold = 0;
    }
    zktest::SimTest::TearDown();
  }
  // Host writes whose lines stay dirty: the flush is held.
  void dirty_writes() {
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      cache.flush_hold = 1;
    }
    ASSERT_EQ(run("write 0:0:0:0 0 64 1"), "wrote 64 blocks\n");      // lines of tags 0 and 1, whole
    ASSERT_EQ(run("write 0:0:0:0 4096 8 2"), "wrote 8 blocks\n");  // a part of the line of tag 0x80
  }
  // The line holding the unit's tag.
  static u32 line_of(u64 tag) {
    for (u32 i = 0; i < cache.total_cache_lines; ++i)
      if (cache.table[i].tag == tag && cache.table[i].volume == 0) return i;
    return CACHE_NO_LINE;
  }
  std::string tail(const std::string& text, const char* from) {
    size_t at = text.rfind(from);
    return at == std::string::npos ? "" : text.substr(at);
  }
  u32 total_ = 0;
};

// Each test shows the cache record once: a dump of it takes half of the
// console's log that replies are read from.
TEST_F(CliCache, AnEmptyCacheHasNoBusiestSet) {
  std::string empty = console("show cache");
  EXPECT_TRUE(has(empty, "  total_cache_lines                = 0x")) << "the record is dumped first";
  EXPECT_EQ(tail(empty, "\nNUM_SETS"),
            "\nNUM_SETS            = 32768\ntotal_lines_in_sets = 0 (of " + std::to_string(total_) +
                " total lines)\nlines_without_set   = " + std::to_string(total_) +
                "\naverage_set_depth   = 0\nbusiest_set         = 65535 (0 lines)\n")
      << empty.substr(empty.size() > 2000 ? empty.size() - 2000 : 0);
}

TEST_F(CliCache, AWrittenCacheBySetsUnitsAndLines) {
  dirty_writes();
  std::string written = console("show cache");
  EXPECT_EQ(tail(written, "\nNUM_SETS"),
            "\nNUM_SETS            = 32768\ntotal_lines_in_sets = 3 (of " + std::to_string(total_) +
                " total lines)\nlines_without_set   = " + std::to_string(total_ - 3) +
                "\naverage_set_depth   = 0\nbusiest_set         = 0 (1 lines)\n");
  EXPECT_FALSE(has(written, "Inconsistent")) << written;
  EXPECT_TRUE(has(written, "\n     valid  valid32  dirty  dirty32  min_Valid_LBA  max_Valid_LBA  min_Dirty_LBA  "
                           "max_Dirty_LBA\nU00:     3        2      3        2  0x00000000000  0x00000001000  "
                           "0x00000000000  0x00000001000\n"))
      << written;
  // The usage bits of U00's lines: three dirty, the rest not set ("-").
  EXPECT_TRUE(has(written, "\nU00:       -         -         -         3         -         -         -         -  \n"))
      << written;

  std::string unit = console("show cache_table unit=0");
  EXPECT_EQ(unit.rfind("UNIT SPECIFIED; 'USAGE' AND 'TABLE' DATA BELOW IS FOR VOLUME U00 ONLY\n", 0), 0u) << unit;
  EXPECT_TRUE(has(unit, " total_cache_lines          = " + std::to_string(total_) + "\n")) << unit;
  EXPECT_TRUE(has(unit, " dirty lines, tbl/usage/DQ  = 3 vs 3 vs 3\n")) << unit;
  EXPECT_TRUE(has(unit, " usage bit count[Dirty_]    = 3      (rl=0     , wl=3     )\n")) << unit;
  std::vector<std::string> r = rows(unit);
  ASSERT_EQ(r.size(), 3u) << unit;
  EXPECT_TRUE(has(r[0], " U00                0 FFFFFFFF FFFFFFFF 00000000 00000000 0000 00 08 00  0 1")) << r[0];
  EXPECT_TRUE(has(unit, "Checking cache integrity... OK\n")) << unit;

  std::string block = console("show cache_table lba=0x1000");
  EXPECT_EQ(block.rfind("BLOCK 0x1000 SPECIFIED (tag 0x80)\n", 0), 0u) << block;
  r = rows(block);
  ASSERT_EQ(r.size(), 1u) << block;
  EXPECT_TRUE(has(r[0], " U00             1000 FF000000 FF000000 ")) << r[0];

  std::string other = console("show cache_table unit=3");
  EXPECT_TRUE(has(other, " usage!=0 lines             = 0\n dirty lines, tbl/usage/DQ  = 0 vs 0 vs 3\n")) << other;
  EXPECT_TRUE(rows(other).empty()) << other;
  EXPECT_TRUE(has(other, "Checking cache integrity... OK\n")) << other;
}

// Host writes to lines the flush is writing out wait on the cache's flush
// lock: the queue section shows them on that retry queue and on their unit.
TEST_F(CliCache, WritesParkedBehindAFlushShowOnTheRetryQueue) {
  // The first write saves the configuration; its line is flushed before
  // the drives are made slow.
  ASSERT_EQ(run("write 0:0:0:0 100 1 1"), "wrote 1 blocks\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return DirtyQLength() == 0 && cache.vol[0].outstanding_flushes == 0; }));
  for (int d = 0; d < 3; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 5000"), "ok\n");
  std::string all;
  {
    zkplat::KernelEntry in;  // firmware time moves only while the test waits
    ASSERT_EQ(run("write 0:0:0:0 0 64 2"), "wrote 64 blocks\n");
    ASSERT_TRUE(zktest::eventually(kernel(), [] {
      u32 line = line_of(0);
      return line != CACHE_NO_LINE && (cache.usage[line] & CU_FLUSHING);
    }, 2000)) << "the flush writes out the line of tag 0";
    ASSERT_EQ(run("submit 0:0:0:0 write 0 8 2"), "submitted 2\n");
    ASSERT_TRUE(zktest::eventually(kernel(), [] { return cache.vol[0].queued_retries == 2; }, 1000));
    all = console("show queues all");
  }
  EXPECT_TRUE(has(all, "   cache.retry_q_head[Fl_Lock](lreq *) = 0x")) << all;
  EXPECT_TRUE(has(all, ", cache.retries_queued[Fl_Lock] = 2\n")) << all;
  EXPECT_EQ(occurrences(all, "   * cache_rt[Fl_Lock] depth="), 2u) << all;
  EXPECT_TRUE(has(all, "   * cache_rt[Fl_Lock] depth=2 , LR=0x")) << all;
  EXPECT_FALSE(has(all, "RA_Lock")) << all;
  EXPECT_TRUE(has(all, "\nU00           0            2 ")) << all;
  EXPECT_EQ(run("drain"), "command 0: status 0\ncommand 1: status 0\n");
}

// Faults made in the cache's own tables, each undone before the next.
TEST_F(CliCache, TheIntegrityCheckFindsDamagedTables) {
  dirty_writes();
  u32 a, b;
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    a = line_of(0);
    b = line_of(1);
  }
  ASSERT_NE(a, CACHE_NO_LINE);
  ASSERT_NE(b, CACHE_NO_LINE);
  ASSERT_LT(a, b);
  char hex[64];

  // Two lines in use with one unit and tag: both dumped, and the second's
  // set no longer matches its tag. Free lines (tag all ones, no unit) are
  // all alike and are not compared.
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.table[b].tag = 0;
  }
  std::string dup = console("show cache_table lba=0");
  std::snprintf(hex, sizeof hex, "***Line 0x%X has DUPLICATE TAG vs line 0x%X!\n cache_table[0x%X] =\n", a, b, a);
  EXPECT_TRUE(has(dup, hex)) << dup;
  std::snprintf(hex, sizeof hex, " cache_table[0x%X] =\n", b);
  EXPECT_TRUE(has(dup, hex)) << dup;
  EXPECT_EQ(occurrences(dup, "DUPLICATE TAG"), 1u) << dup;
  std::snprintf(hex, sizeof hex, "***SET=0x00 in line=0x%X table entry does not match TAG!\n", b);
  EXPECT_TRUE(has(dup, hex)) << dup;
  EXPECT_FALSE(has(dup, "integrity... OK")) << dup;
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.table[b].tag = 1;
  }

  // A set whose chain comes back to its line: reported once per walk, and
  // each walk ends.
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.table[a].set_next = a;
  }
  std::string loop = console("show cache_table lba=0");
  std::snprintf(hex, sizeof hex, "***Set 0x0 contains more than 0x%X entries!\n", total_);
  EXPECT_EQ(occurrences(loop, hex), 1u) << loop;
  std::snprintf(hex, sizeof hex, "***SET 0x0, line=0x%X, has incorrect prev pointer = 0xFFFFFFFF\n", a);
  EXPECT_EQ(occurrences(loop, hex), 1u) << loop;
  std::string sets = console("show cache");
  EXPECT_EQ(occurrences(sets, "   *** set 0x0: list longer than its pool\n"), 1u) << tail(sets, "\nU00:");
  EXPECT_TRUE(has(sets, "Inconsistent # of lines in sets!\n")) << tail(sets, "\nNUM_SETS");
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.table[a].set_next = CACHE_NO_LINE;
  }

  // A line in use that is in no set.
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.table[b].set = 0xFFFF;
  }
  std::string unset = console("show cache_table lba=0");
  std::snprintf(hex, sizeof hex, "***SET=0x01 in line=0x%X table entry does not match TAG!\n", b);
  EXPECT_TRUE(has(unset, hex)) << unset;
  std::snprintf(hex, sizeof hex, "***Line 0x%X not listed in SET 0xFFFF!\n", b);
  EXPECT_TRUE(has(unset, hex)) << unset;
  std::snprintf(hex, sizeof hex, "***SET 0x1 contains line=0x%X which indicates SET=0xFFFF!\n", b);
  EXPECT_TRUE(has(unset, hex)) << unset;
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.table[b].set = 1;
  }

  // A line its set does not list.
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.set_heads[1] = CACHE_NO_LINE;
  }
  std::string lost = console("show cache_table lba=0");
  std::snprintf(hex, sizeof hex, "***Line 0x%X not listed in SET 0x1!\n", b);
  EXPECT_TRUE(has(lost, hex)) << lost;
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.set_heads[1] = b;
  }
  EXPECT_TRUE(has(console("show cache_table lba=0"), "Checking cache integrity... OK\n"));
  EXPECT_FALSE(sim().fatal());
}

}  // namespace
