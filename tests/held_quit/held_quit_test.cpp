// Write-back data taken while the SAS adapter is held in reset, when the
// run ends before the adapter comes back: the host was told the writes were
// done, so the next start serves them (or fails the volume and says why),
// never the drives' older blocks. Each row is two lives of zknrd-sim on one
// data directory, as a user runs them.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

struct HeldQuit {
  const char* name;
  const char* options;
  // Before the hold: the volumes (surface analysis off).
  const char* make;
  // Behind the hold: the cache commands and the writes, each answered.
  const char* held;
  // How the first life ends.
  const char* end;
  // The second life's checks.
  const char* check;
  // A flush or a cache disable behind the hold cannot write the lines, and
  // is refused.
  bool flush_refused = false;
};

void PrintTo(const HeldQuit& h, std::ostream* os) { *os << h.name; }

class HeldLinesAtTheEnd : public ::testing::TestWithParam<HeldQuit> {};

TEST_P(HeldLinesAtTheEnd, ComeBackAtTheNextStart) {
  const HeldQuit& h = GetParam();
  // In memory: the module's memory and flash images cost no disk writes.
  zktest::TempDir dir("../dev/shm/zknrd-held-quit");
  ASSERT_FALSE(dir.path().empty());
  const std::string options =
      std::string(h.options) + " --drives 4 --drive-size 64M --drive-speed instant --cache --seed 56 --data " + dir.path() +
      " --script -";
  std::string first;
  zktest::run_simulator(options, std::string(h.make) + "surface delay 0\\nioc hold-reset on\\nioc restart\\n" + h.held +
                                     h.end,
                        &first);
  // Every write and cache layout behind the hold was answered as done.
  EXPECT_EQ(first.find("error:"), std::string::npos) << first;
  EXPECT_EQ(first.find("refused:") != std::string::npos, h.flush_refused) << first;

  std::string second;
  EXPECT_EQ(zktest::run_simulator(options, std::string(h.check) + "quit\\n", &second), 0) << second;
  EXPECT_EQ(second.find("mismatch"), std::string::npos) << second;
  EXPECT_EQ(second.find("FAILED"), std::string::npos) << second;
}

// The cache laid out behind the hold (its configuration not saved), or
// before it; the run ends in quit, a power cut, or quit after the adapter
// is back.
INSTANTIATE_TEST_SUITE_P(
    Ends, HeldLinesAtTheEnd,
    ::testing::Values(
        HeldQuit{"CacheOnBehindTheHoldThenQuit", "--board sas", "create 5 11,9,10 10000 256\\n",
                 "cache volume 0 on\\nwrite 0:0:0:0 7842 827 2\\n", "quit\\n",
                 "check 0:0:0:0 7842 827 2\\n"},
        HeldQuit{"CacheOnBehindTheHoldThenPowerCut", "--board sas", "create 5 11,9,10 10000 256\\n",
                 "cache volume 0 on\\nwrite 0:0:0:0 7842 827 2\\n", "power-cut\\n",
                 "check 0:0:0:0 7842 827 2\\n"},
        HeldQuit{"TwoVolumesMirrorAndStripe", "--board sas", "create 1 8,9 16M\\ncreate 0 10,11 8M 64\\n",
                 "cache volume 0 on\\nwrite 0:0:0:0 0 300 4\\nwrite 0:0:0:1 100 64 5\\n", "quit\\n",
                 "check 0:0:0:0 0 300 4\\ncheck 0:0:0:1 100 64 5\\n"},
        HeldQuit{"Raid10ReleasedBeforeQuit", "--board sas", "create 1+0 8,9,10,11 16M\\n",
                 "cache volume 0 on\\nwrite 0:0:0:0 50 500 6\\n", "ioc hold-reset off\\nskip 60\\nquit\\n",
                 "check 0:0:0:0 50 500 6\\n"},
        HeldQuit{"BladeMirror", "--board sas-blade --phy-enable 0xff", "create 1 8,9 16M\\n",
                 "cache volume 0 on\\nwrite 0:0:0:0 10 200 8\\n", "quit\\n", "check 0:0:0:0 10 200 8\\n"},
        // Two members swap bays behind the hold: the next start finds them
        // moved and saves that before the cache starts, which does not lay
        // the cache out.
        HeldQuit{"BladeMembersSwappedBehindTheHold", "--board sas-blade --phy-enable 0x0f",
                 "create 5 10,8,9,11 24M 16\\n",
                 "pull 11\\npull 9\\ninsert bay:3 9\\ninsert bay:1 11\\ncache volume 0 on\\nwrite 0:0:0:0 38588 1516 2\\n",
                 "quit\\n", "check 0:0:0:0 38588 1516 2\\n"},
        HeldQuit{"CacheOnBeforeTheHold", "--board sas", "create 5 8,9,10 16M\\ncache volume 0 on\\n",
                 "write 0:0:0:0 7842 827 2\\ncache flush\\ncache disable\\n", "quit\\n", "check 0:0:0:0 7842 827 2\\n", true}),
    [](const ::testing::TestParamInfo<HeldQuit>& i) { return std::string(i.param.name); });

// Once the adapter is known to be unreachable, a new cache layout is refused
// before it acts: its configuration could not be saved, and the host is
// told so in words rather than as a medium error.
TEST(HeldCacheConfiguration, IsRefusedBeforeItActsWhileTheDrivesCannotBeReached) {
  std::string out;
  EXPECT_EQ(zktest::run_simulator("--board sas --drives 4 --drive-size 64M --drive-speed instant --cache --memory "
                                  "--script -",
                                  "create 5 8,9,10 16M\\nsurface delay 0\\nioc hold-reset on\\nioc restart\\nskip 40\\n"
                                  "cache volume 0 on\\ncache\\nquit\\n",
                                  &out),
            3)
      << out;
  EXPECT_NE(out.find("SET_CACHE refused: the configuration cannot be saved while D008 cannot be reached"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("MEDIUM ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("\nconfigured no\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nmodule unloaded\n"), std::string::npos) << out;
}

}  // namespace
