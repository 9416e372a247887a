// A RAID 5+1 row torn by a power cut while both copies of one position are
// away: a write reached the parity of both halves and one copy of a data
// member, not the other (its drive was slow). Nothing on the drives tells
// the torn half from the whole one, so the blocks of the missing position
// that the two halves' XORs give differently are made from neither: a host
// read of them ends in a medium error while the position is away, and the
// rebuild leaves them unreadable on both copies, which the repair of a
// block behind a medium error does not fill from the torn half either.
// Three lives of zknrd-sim on one data directory, as a user runs them.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TornRaid51Row, BlocksTheHalvesDisagreeOnAreNeverServed) {
  zktest::TempDir dir("zknrd-torn-row");
  ASSERT_FALSE(dir.path().empty());
  const std::string options =
      "--board sas --drives 8 --drive-size 64M --drive-speed auto --seed 25 --data " + dir.path() + " --script -";
  const std::string medium = " sense 700003";
  // The lives that read the unreadable blocks end with status 3 (a command
  // failed), and run to their end.
  // Halves 13,8,11 and 14,9,12. Row 26 (blocks 1664-1727) has its parity
  // on 13 and 14, its first strip on 8 and 9 and its second (1696-1727)
  // on 11 and 12, which leave. The write of the whole row reaches 9, 13
  // and 14 and not the slow 8: the half 13,8 is torn over the row. Rows
  // 27 and 28 are whole.
  std::string out;
  zktest::run_simulator(options,
                        "create 5+1 13,8,11,14,9,12 4M 32\\n"
                        "surface delay 0\\n"
                        "write 0:0:0:0 1664 64 1\\n"
                        "write 0:0:0:0 1728 128 3\\n"
                        "pull 11\\n"
                        "pull 12\\n"
                        "latency 8 5000\\n"
                        "power-cut at 1000\\n"
                        "write 0:0:0:0 1664 64 2\\n",
                        &out);
  ASSERT_NE(out.find("the power cut lands"), std::string::npos) << out;

  // The position still away (bays 3 and 4 hold 11 and 12): the failed
  // reads of the second strip are not regenerated.
  out.clear();
  EXPECT_EQ(zktest::run_simulator(options + " --empty 3,4",
                                  "check 0:0:0:0 1696 32 1\\n"
                                  "check 0:0:0:0 1696 32 2\\n"
                                  "check 0:0:0:0 1728 128 3\\n"
                                  "quit\\n",
                                  &out),
            3)
      << out;
  EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "at lba 1696" + medium), 2u) << out;
  EXPECT_NE(out.find("check ok 128 blocks"), std::string::npos) << out;

  // Back: the rebuild of 11 and then 12 makes the whole rows from a half
  // and leaves the strip unreadable; a read of it, repaired or not, stays
  // a medium error.
  out.clear();
  EXPECT_EQ(zktest::run_simulator(options,
                                  "surface delay 0\\n"
                                  "skip 60\\n"
                                  "volumes\\n"
                                  "check 0:0:0:0 1728 128 3\\n"
                                  "check 0:0:0:0 1696 32 1\\n"
                                  "check 0:0:0:0 1696 32 2\\n"
                                  "check 0:0:0:0 1727 1 2\\n"
                                  "quit\\n",
                                  &out),
            3)
      << out;
  EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
  EXPECT_NE(out.find("U00 RAID 5+1 drives 13,8,11,14,9,12 blocks 8192 strip 32 state OK"), std::string::npos) << out;
  EXPECT_NE(out.find("check ok 128 blocks"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "at lba 1696" + medium), 2u) << out;
  EXPECT_EQ(count_of(out, "at lba 1727" + medium), 1u) << out;
}

}  // namespace
