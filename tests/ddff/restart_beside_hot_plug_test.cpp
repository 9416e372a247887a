// A drive's firmware update ends by bringing the flashed drive up again.
// The background task does that while the hot-plug handling may still be
// bringing up a drive that was pulled and pushed back in: with both drives
// slow (5 s a command) the two restarts overlap for a minute. Each must use
// a request of its own; one request sent by both is sent while still out,
// and the controller locks up. Run through zknrd-sim over two lives, as a
// user runs it.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

bool says(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(RestartBesideHotPlug, TheFlashedDriveComesUpWhileAReinsertedDriveDoesTooWithoutALockup) {
  zktest::TempDir dir("zknrd-ddff-hot-plug");
  ASSERT_FALSE(dir.path().empty());
  const std::string options = "--data " + dir.path() + " --board sas --drives 2 --drive-size 32M --seed 3 --script -";
  std::string staged;
  ASSERT_EQ(zktest::run_simulator(options,
                                  "drive-fw image ZK02 " + dir.path() + "/fw.img\\ndrive-fw stage 9 " + dir.path() +
                                      "/fw.img\\nquit\\n",
                                  &staged),
            0)
      << staged;
  ASSERT_TRUE(says(staged, "staged")) << staged;

  std::string out;
  zktest::run_simulator(options,
                        "pull 8\\ninsert bay:0 8\\nlatency 8 5000\\nlatency 9 5000\\nskip 120\\n"
                        "latency 8 0\\nlatency 9 0\\nskip 120\\ndrive-fw status 9\\ndrives\\nquit\\n",
                        &out);
  EXPECT_FALSE(says(out, "lockup")) << out;
  EXPECT_TRUE(says(out, "drive 9 status 16 completed\n")) << out;
  EXPECT_TRUE(says(out, "D009 present")) << out;
  EXPECT_TRUE(says(out, "firmware \"ZK02\"")) << out;
  EXPECT_TRUE(says(out, "D008 present")) << out;
}

}  // namespace
