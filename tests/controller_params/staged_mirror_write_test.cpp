// Staged mirror writes, a controller setting a host tool can send (bit 6
// of misc_cfg_flags): a staged write completes like any other and lands on
// every copy, whether it lies in one row across mirror pairs, spans rows,
// or spans staged pieces, on RAID 1+0 and on RAID 1. Run through zknrd-sim,
// so that a controller that stops ends the run instead of the test.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"
#include "support/text.h"

namespace {

using zktest::has;

TEST(StagedMirrorWrites, CompleteAndLandOnEveryCopy) {
  const struct {
    const char* what;
    const char* range;  // H:C:T:L LBA COUNT SEED
  } writes[] = {
      {"one row across both pairs (strip 128)", "0:0:0:0 0 256 81"},
      {"rows of both pairs", "0:0:0:0 1000 5000 82"},
      {"more than one staged piece", "0:0:0:0 8000 9000 83"},
      {"RAID 1, one piece", "0:0:0:1 5 300 84"},
      {"RAID 1, several pieces", "0:0:0:1 4000 9000 85"},
  };
  std::string script =
      "create 1+0 0,1,2,3 16M\\ncreate 1 4,5 16M\\nsurface delay 0\\nparams set misc_cfg_flags 64\\nparams\\n";
  for (const auto& w : writes) script += std::string("write ") + w.range + "\\ncheck " + w.range + "\\n";
  // One drive of every mirror pair gone: each range reads from the copies.
  script += "fail 0\\nfail 1\\nfail 4\\n";
  for (const auto& w : writes) script += std::string("check ") + w.range + "\\n";
  // Staged writes to the degraded units.
  script += "write 0:0:0:0 100 400 86\\ncheck 0:0:0:0 100 400 86\\n";
  script += "write 0:0:0:1 100 400 87\\ncheck 0:0:0:1 100 400 87\\nquit\\n";

  std::string out;
  int rc = zktest::run_simulator("--memory --drives 6 --drive-size 64M --drive-speed instant", script, &out);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(has(out, "misc_cfg_flags 64\n")) << out;
  size_t checks = 0;
  for (size_t at = out.find("check ok"); at != std::string::npos; at = out.find("check ok", at + 1)) ++checks;
  EXPECT_EQ(checks, 2 * std::size(writes) + 2) << out;
  EXPECT_FALSE(has(out, "mismatch")) << out;
  EXPECT_TRUE(has(out, "failed D000\n") && has(out, "failed D001\n") && has(out, "failed D004\n")) << out;
}

}  // namespace
