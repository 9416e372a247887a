// The fault campaign's own bookkeeping: what it expects each block to hold,
// how it reads the volumes listing, how it judges a check, and how it cuts
// a failing scenario down.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../tools/campaign/cut_down.h"
#include "../../tools/campaign/oracle.h"

namespace {

using zkcamp::Blocks;
using zkcamp::Carriers;
using zkcamp::Extent;

struct Op {
  bool acknowledged;
  uint64_t lba, count, seed;
};
struct BlocksCase {
  const char* what;
  std::vector<Op> ops;
  std::vector<Extent> known;
};

class OracleBlocks : public ::testing::TestWithParam<BlocksCase> {};

// Every block keeps the seed of the last acknowledged write over it; a write
// that was not acknowledged makes its blocks unknown; neighbours of one seed
// are checked as one range.
TEST_P(OracleBlocks, KeepTheLastAcknowledgedSeedOfEveryBlock) {
  Blocks b;
  for (const Op& op : GetParam().ops) {
    if (op.acknowledged)
      b.written(op.lba, op.count, op.seed);
    else
      b.unknown(op.lba, op.count);
  }
  EXPECT_EQ(b.extents(), GetParam().known);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, OracleBlocks,
    ::testing::Values(
        BlocksCase{"inside", {{true, 0, 100, 1}, {true, 40, 10, 2}}, {{0, 40, 1}, {40, 10, 2}, {50, 50, 1}}},
        BlocksCase{"over_several", {{true, 0, 10, 1}, {true, 10, 10, 2}, {true, 20, 10, 3}, {true, 5, 20, 4}},
                   {{0, 5, 1}, {5, 20, 4}, {25, 5, 3}}},
        BlocksCase{"touching_ends", {{true, 10, 10, 1}, {true, 0, 10, 2}, {true, 20, 5, 3}},
                   {{0, 10, 2}, {10, 10, 1}, {20, 5, 3}}},
        BlocksCase{"unacknowledged_hole", {{true, 0, 100, 1}, {false, 30, 20, 2}}, {{0, 30, 1}, {50, 50, 1}}},
        BlocksCase{"unacknowledged_covers_all", {{true, 10, 5, 1}, {true, 20, 5, 2}, {false, 0, 100, 3}}, {}},
        BlocksCase{"rewritten_after_hole", {{true, 0, 100, 1}, {false, 30, 20, 2}, {true, 30, 20, 1}}, {{0, 100, 1}}},
        BlocksCase{"same_seed_apart", {{true, 0, 10, 1}, {true, 11, 10, 1}}, {{0, 10, 1}, {11, 10, 1}}}),
    [](const auto& info) { return std::string(info.param.what); });

// The listing as zknrd-sim prints it, firmware lines between its rows.
TEST(OracleUnits, ReadsEveryRowOfTheListing) {
  const std::string answer =
      "U00 RAID 1+0 drives 8,9,10,11 blocks 32768 strip 64 state REBUILDING rebuild D009 40% left 100 spare D012 "
      "for D009 id 65a4b521001ce2b7 label \"A\"\n"
      "firmware: something the firmware logged\n"
      "U03 RAID n-way drives 0,1,2 blocks 20000 strip 16 state FAILED id 65a4b521001c20e2 label \"B C\"\n";
  auto rows = zkcamp::parse_units(answer);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].unit, 0u);
  EXPECT_EQ(rows[0].level, "1+0");
  EXPECT_EQ(rows[0].drives, "8,9,10,11");
  EXPECT_EQ(rows[0].blocks, 32768u);
  EXPECT_EQ(rows[0].state, "REBUILDING");
  EXPECT_EQ(rows[0].id, "65a4b521001ce2b7");
  EXPECT_EQ(rows[1].unit, 3u);
  EXPECT_EQ(rows[1].level, "n-way");
  EXPECT_EQ(rows[1].state, "FAILED");
  EXPECT_TRUE(zkcamp::parse_units("no volumes\n").empty());
}

// A unit made over drives another unit expands on waits NOT_AVAILABLE until
// the expand is done: that is no loss; the same state beside an expand on
// other drives, or with no expand, is.
TEST(OracleUnits, AUnitWaitingBehindAnExpandOnItsDrivesSaysNoLoss) {
  auto rows = zkcamp::parse_units(
      "U00 RAID 0 drives 10,8 blocks 32768 strip 64 state EXPANDING expand left 30720 id 65a4 label \"A\"\n"
      "U01 RAID 1+0 drives 8,9,11,10 blocks 32768 strip 128 state NOT_AVAILABLE id 65a5 label \"B\"\n"
      "U02 RAID 1 drives 12,13 blocks 32768 strip 128 state NOT_AVAILABLE id 65a6 label \"C\"\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(zkcamp::waits_behind_an_expand(rows[1], rows));
  EXPECT_FALSE(zkcamp::waits_behind_an_expand(rows[2], rows));
  rows[0].state = "OK";
  EXPECT_FALSE(zkcamp::waits_behind_an_expand(rows[1], rows));
}

// Older data is never good in a volume that is not FAILED; a loss the
// controller says (a FAILED volume, a refused read) is.
TEST(OracleJudge, OlderDataOnlyInAFailedVolume) {
  const std::string mismatch = "mismatch at lba 0 byte 0: expected 0x65 got 0x20\n";
  const std::string refused = "error: status 0x02 host 0x00 at lba 0 sense 70000300 (MEDIUM ERROR)\n";
  EXPECT_EQ(zkcamp::judge_check("check ok 64 blocks\n", "OK"), std::nullopt);
  EXPECT_EQ(zkcamp::judge_check(mismatch, "OK"), "stale-data");
  EXPECT_EQ(zkcamp::judge_check(mismatch, "DEGRADED"), "stale-data");
  EXPECT_EQ(zkcamp::judge_check(mismatch, "FAILED"), std::nullopt);
  EXPECT_EQ(zkcamp::judge_check(refused, "OK"), std::nullopt);
  // A volume whose drives all stayed present and healthy loses nothing.
  EXPECT_EQ(zkcamp::judge_check("check ok 64 blocks\n", "OK", true), std::nullopt);
  EXPECT_EQ(zkcamp::judge_check(refused, "OK", true), "loss-unsuffered");
  EXPECT_EQ(zkcamp::judge_check(mismatch, "FAILED", true), "loss-unsuffered");
  EXPECT_EQ(zkcamp::judge_check(mismatch, "OK", true), "stale-data");
}

struct TestLife {
  std::vector<std::string> actions;
};

// The cut-down keeps only the lives and actions the break needs, and never
// runs more trials than it is given.
TEST(CutDown, KeepsWhatTheBreakNeedsWithinItsTrials) {
  std::vector<TestLife> lives = {{{"a", "b", "c"}},
                                 {{"d", "write", "e", "f", "pull", "g", "h", "i", "power-cut"}},
                                 {{"j", "k"}}};
  auto still = [](const std::vector<TestLife>& l) {
    for (const TestLife& life : l) {
      std::vector<std::string> kept;
      for (const std::string& a : life.actions)
        if (a == "write" || a == "pull" || a == "power-cut") kept.push_back(a);
      if (kept == std::vector<std::string>{"write", "pull", "power-cut"}) return true;
    }
    return false;
  };
  int trials = 0;
  auto cut = zkcamp::cut_down(lives, [&](const std::vector<TestLife>& l) { ++trials; return still(l); }, 1000);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].actions, (std::vector<std::string>{"write", "pull", "power-cut"}));

  trials = 0;
  auto partial = zkcamp::cut_down(lives, [&](const std::vector<TestLife>& l) { ++trials; return still(l); }, 3);
  EXPECT_EQ(trials, 3);
  EXPECT_TRUE(still(partial));
}

// A start is excused only when no controller could know its configuration
// copy is old: no cache module, and every drive that held the newest copy
// away or replaced by another machine's drive.
TEST(OracleCarriers, ExcuseAStartOnlyWhenEveryDriveOfTheNewestCopyIsGoneWithoutTheModule) {
  struct Row {
    const char* what;
    std::vector<std::set<unsigned>> saves;  // drives present after each answered line
    std::vector<unsigned> replaced;         // drives replaced before the start
    std::set<unsigned> away;                // places empty at the start
    bool cache;
    bool unknowable;
  };
  const Row rows[] = {
      // Two members pulled, a write to the one left, then it is replaced.
      {"last member replaced", {{8, 9, 10}, {8, 9}, {8}}, {8}, {}, false, true},
      {"last member replaced, with the module", {{8, 9, 10}, {8, 9}, {8}}, {8}, {}, true, false},
      {"last member away", {{0, 2}, {0}}, {}, {0, 3}, false, true},
      {"one replaced, the other away", {{0, 2}}, {2}, {0}, false, true},
      {"a drive of the newest copy is there", {{8, 9, 10}, {8, 9}}, {8}, {}, false, false},
      {"a drive away at the last save is gone", {{8, 9, 10}, {8}}, {9}, {10}, false, false},
      {"nothing gone", {{8, 9, 10}, {8}}, {}, {}, false, false},
      {"no save yet", {}, {8}, {9}, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Carriers c;
    for (const auto& s : r.saves) c.saved(s);
    for (unsigned d : r.replaced) c.replaced(d);
    EXPECT_EQ(c.unknowable(r.cache, r.away), r.unknowable);
  }
  // Once the excused start has answered, its drives hold the newest copy.
  Carriers c;
  c.saved({8});
  c.replaced(8);
  ASSERT_TRUE(c.unknowable(false, {}));
  c.saved({8, 9, 10});
  EXPECT_FALSE(c.unknowable(false, {}));
}

}  // namespace
