// The degraded read of whole rows (controller parameter misc_cfg_flags bit
// 3): a read longer than one strip of a degraded parity volume that covers
// the failed member's strip reads the rest of the row once and rebuilds the
// missing strip from it. The host gets every block back, on both boards and
// at each parity level; writes to the degraded volume (which stage their
// parity the same way) read back whole too.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "raid/raid.h"
#include "support/sim_fixture.h"
#include "support/text.h"

namespace {

using zktest::has;

struct Row {
  const char* what;
  const char* board;
  const char* level;
  int drives;
  bool whole_row;  // the row is read whole (RAID 5+1 reads the other copy)
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

class DegradedRowRead : public zktest::SimTest, public ::testing::WithParamInterface<Row> {};

TEST_P(DegradedRowRead, RegeneratesTheFailedMembersStrips) {
  const Row& row = GetParam();
  const bool sas = std::string(row.board) == "sas";
  zkhost::SimOptions o = zktest::memory_machine(row.board);
  o.machine.drives = row.drives;
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(boot_commands_done());
  std::string list;
  for (int i = 0; i < row.drives; ++i) list += (i ? "," : "") + std::to_string(sas ? 8 + i : i);
  ASSERT_TRUE(has(run(std::string("create ") + row.level + " " + list + " 16M 64"), "created U00"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  ASSERT_EQ(run("write 0:0:0:0 0 1024 71"), "wrote 1024 blocks\n");
  ASSERT_TRUE(has(run("params set misc_cfg_flags 8"), "ok")) << run("params");
  ASSERT_TRUE(has(run("params"), "misc_cfg_flags 8\n")) << run("params");
  // The third member: a data strip of the first rows at every level.
  ASSERT_TRUE(has(run("fail " + std::to_string(sas ? 10 : 2)), "failed"));
  ASSERT_TRUE(has(run("volumes"), "state DEGRADED")) << run("volumes");

  const u32 hits = parity_degraded_read_optimization_hits;
  // Longer than a strip, from a row's start and from inside a row.
  EXPECT_EQ(run("check 0:0:0:0 0 300 71"), "check ok 300 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 0 1024 71"), "check ok 1024 blocks\n");
  if (row.whole_row) EXPECT_GT(parity_degraded_read_optimization_hits, hits) << "the rows were not read whole";
  // Writes over whole and partial rows of the degraded volume.
  ASSERT_EQ(run("write 0:0:0:0 100 500 72"), "wrote 500 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 100 500 72"), "check ok 500 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 0 100 71"), "check ok 100 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 600 424 71"), "check ok 424 blocks\n");
  std::string volumes = run("volumes");
  EXPECT_TRUE(has(volumes, "state DEGRADED")) << volumes;
  EXPECT_FALSE(klog_has("DEBUG ASSERT"));
}

INSTANTIATE_TEST_SUITE_P(Levels, DegradedRowRead,
                         ::testing::Values(Row{"AhciRaid5", "ahci", "5", 4, true},
                                           Row{"SasRaid5", "sas", "5", 4, true},
                                           Row{"AhciRaid4", "ahci", "4", 4, true},
                                           Row{"SasRaid4", "sas", "4", 4, true},
                                           Row{"AhciRaid51", "ahci", "5+1", 6, false}),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.what); });

}  // namespace
