// Write-back lines that a run cannot write before it ends (the drives
// behind an adapter held in reset, a volume's members pulled): the next
// start serves them, or fails the volume and says why; never the drives'
// older blocks as good. Each row is lives of zknrd-sim on one data
// directory, as a user runs them; the last one checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

struct QuitLines {
  const char* name;
  const char* options;
  // The scripts of the lives before the last.
  std::vector<const char*> lives;
  // The last life's script, and what its answers must hold and lack.
  const char* check;
  std::vector<const char*> holds;
  std::vector<const char*> lacks;
};

void PrintTo(const QuitLines& q, std::ostream* os) { *os << q.name; }

class LinesLeftAtTheEnd : public ::testing::TestWithParam<QuitLines> {};

TEST_P(LinesLeftAtTheEnd, AreServedOrTheirLossIsSaid) {
  const QuitLines& q = GetParam();
  // In memory: the module's memory and flash images cost no disk writes.
  zktest::TempDir dir("../dev/shm/zknrd-quit-lines");
  ASSERT_FALSE(dir.path().empty());
  const std::string options = std::string(q.options) + " --cache --data " + dir.path() + " --script -";
  for (const char* script : q.lives) {
    std::string out;
    zktest::run_simulator(options, script, &out);
    ASSERT_TRUE(out.find("module unloaded") != std::string::npos || out.find("power cut:") != std::string::npos)
        << out;
  }
  std::string last;
  // A check of a failed volume is a failed command.
  zktest::run_simulator(options, std::string(q.check) + "quit\\n", &last);
  ASSERT_NE(last.find("module unloaded"), std::string::npos) << last;
  for (const char* want : q.holds) EXPECT_NE(last.find(want), std::string::npos) << want << "\n" << last;
  for (const char* bad : q.lacks) EXPECT_EQ(last.find(bad), std::string::npos) << bad << "\n" << last;
}

constexpr const char* kBlade = "--board sas-blade --drives 4 --drive-size 64M --drive-speed instant --phy-enable 0x0f --seed 512";
constexpr const char* kSas = "--board sas --drives 7 --drive-size 64M --drive-speed 100,8 --seed 238";
constexpr const char* kSlowMembers = "--board ahci --drives 6 --drive-size 48M --drive-speed ssd --seed 655";
constexpr const char* kHeld = "--board sas --drives 4 --drive-size 64M --drive-speed auto --seed 331";

// The volume's write cache turned on behind the hold (its configuration not
// saved) and the capacitor gone before the run ends; a volume whose members
// are pulled while slow drives hold its lines dirty, and its cache turned
// off, which drops them; a volume made behind the hold whose save never
// reached the drives.
INSTANTIATE_TEST_SUITE_P(
    Ends, LinesLeftAtTheEnd,
    ::testing::Values(
        QuitLines{"CacheOnBehindTheHoldCapacitorAbsentThenQuit", kBlade,
                  {"create 5 10,8,9,11 24M 16 rpi\\nioc hold-reset on\\nioc restart\\n"
                        "cache volume 0 on\\nwrite 0:0:0:0 38588 1516 2\\ncapacitor absent\\nquit\\n"},
                  "volumes\\ncheck 0:0:0:0 38588 1516 2\\n",
                  {"state FAILED"},
                  {"mismatch", "check ok"}},
        QuitLines{"CacheOnBehindTheHoldCapacitorAbsentThenPowerCut", kBlade,
                  {"create 5 10,8,9,11 24M 16 rpi\\nioc hold-reset on\\nioc restart\\n"
                        "cache volume 0 on\\nwrite 0:0:0:0 38588 1516 2\\ncapacitor absent\\npower-cut\\n"},
                  "volumes\\ncheck 0:0:0:0 38588 1516 2\\n",
                  {"state FAILED"},
                  {"mismatch", "check ok"}},
        // With the capacitor the lines come back and are written: the
        // volume is good, and stays so in the life after.
        QuitLines{"CacheOnBehindTheHoldCapacitorPresentThenQuit", kBlade,
                  {"create 5 10,8,9,11 24M 16 rpi\\nioc hold-reset on\\nioc restart\\n"
                        "cache volume 0 on\\nwrite 0:0:0:0 38588 1516 2\\nquit\\n",
                   "skip 5\\nquit\\n"},
                  "volumes\\ncheck 0:0:0:0 38588 1516 2\\n",
                  {"state OK", "check ok 1516 blocks"},
                  {"mismatch", "FAILED", "lost"}},
        QuitLines{"Raid0MemberPulledCacheOffThenQuit", kSas,
                  {"create 0 8 8M 256\\nsurface delay 0\\nquit\\n",
                   "latency 8 60000\\nwrite 0:0:0:0 3643 81 3\\npull 8\\ncache volume 0 off\\nquit\\n"},
                  "volumes\\ncheck 0:0:0:0 3643 81 3\\n",
                  {"state FAILED"},
                  {"mismatch", "check ok"}},
        // The member back in the same life: the volume stays failed.
        QuitLines{"Raid0MemberBackInTheSameLife", kSas,
                  {"create 0 8 8M 256\\nsurface delay 0\\nquit\\n",
                   "latency 8 60000\\nwrite 0:0:0:0 3643 81 3\\npull 8\\ncache volume 0 off\\ninsert 8\\nskip 5\\nquit\\n"},
                  "volumes\\ncheck 0:0:0:0 3643 81 3\\n",
                  {"state FAILED"},
                  {"mismatch", "check ok"}},
        QuitLines{"Raid5TwoMembersPulledCacheOffThenQuit", kSas,
                  {"create 5 8,9,10 16M\\nsurface delay 0\\nquit\\n",
                   "latency 8 60000\\nlatency 9 60000\\nlatency 10 60000\\nwrite 0:0:0:0 100 81 4\\npull 8\\npull 9\\ncache volume 0 off\\nquit\\n"},
                  "volumes\\ncheck 0:0:0:0 100 81 4\\n",
                  {"state FAILED"},
                  {"mismatch", "check ok"}},
        QuitLines{"VolumeMadeBehindTheHoldThenQuit", "--board sas --drives 7 --drive-size 64M --drive-speed instant --seed 428",
                  {"create 1+0 13,12,14,8,10,11 12M\\ncreate 0 10,12 8M 128\\nsurface delay 0\\nquit\\n",
                   "ioc hold-reset on\\nioc restart\\ncreate 0 9 10000 512\\nwrite 0:0:0:1 14872 34 10\\n"
                        "write 0:0:0:2 6098 22 11\\nquit\\n"},
                  "volumes\\ncheck 0:0:0:1 14872 34 10\\n",
                  {"U01 RAID 0 drives 10,12 blocks 16384 strip 128 state FAILED", "U00 RAID 1+0"},
                  {"mismatch", "check ok"}},
        // Behind a hand-held drive I/O hold a member is pulled, a write
        // acknowledged and the last member failed: no save reaches the
        // drives, so both come back current. The write's lines are kept
        // for the next start (not counted as carried by the pulled
        // member), which writes them to both.
        QuitLines{"Raid1MembersLostBehindDriveHoldThenQuit", kHeld,
                  {"create 1 9,11 24M 32\nquit\n",
                   "console set global driver_disabled 1\npull 9\nwrite 0:0:0:0 44771 393 6\nfail 11\nquit\n"},
                  "volumes\ncheck 0:0:0:0 44771 393 6\n",
                  {"check ok 393 blocks"},
                  {"mismatch"}},
        QuitLines{"Raid1MembersLostBehindDriveHoldThenPowerCut", kHeld,
                  {"create 1 9,11 24M 32\nquit\n",
                   "console set global driver_disabled 1\npull 9\nwrite 0:0:0:0 44771 393 6\nfail 11\npower-cut\n"},
                  "volumes\ncheck 0:0:0:0 44771 393 6\n",
                  {"check ok 393 blocks"},
                  {"mismatch"}},
        QuitLines{"Raid5MembersLostBehindDriveHoldThenQuit", kHeld,
                  {"create 5 8,9,11 24M 32\nquit\n",
                   "console set global driver_disabled 1\npull 9\nwrite 0:0:0:0 44771 393 6\nfail 11\nquit\n"},
                  "volumes\ncheck 0:0:0:0 44771 393 6\n",
                  {},
                  {"mismatch"}},
        // The hold asked for on the console while slow drives keep the
        // background task busy: the line runs only once the removal has let
        // the drives go, and is refused then; the quit ends and writes the
        // acknowledged lines. A power cut keeps them in the module instead.
        QuitLines{"HoldQueuedOnTheConsoleThenQuit", kSlowMembers,
                  {"create 5+1 0,1,3,2,4,5 4M 32\nquit\n",
                   "latency 1 5000\nlatency 3 5000\nlatency 2 5000\nlatency 4 5000\nlatency 5 5000\n"
                   "console set global driver_disabled 1\nwrite 0:0:0:0 6120 423 4\nquit\n"},
                  "volumes\ncheck 0:0:0:0 6120 423 4\n",
                  {"state OK", "check ok 423 blocks"},
                  {"mismatch"}},
        QuitLines{"HoldQueuedOnTheConsoleThenPowerCut", kSlowMembers,
                  {"create 5+1 0,1,3,2,4,5 4M 32\nquit\n",
                   "latency 1 5000\nlatency 3 5000\nlatency 2 5000\nlatency 4 5000\nlatency 5 5000\n"
                   "console set global driver_disabled 1\nwrite 0:0:0:0 6120 423 4\npower-cut\n"},
                  "volumes\ncheck 0:0:0:0 6120 423 4\n",
                  {"state OK", "check ok 423 blocks"},
                  {"mismatch"}}),
    [](const ::testing::TestParamInfo<QuitLines>& i) { return std::string(i.param.name); });

}  // namespace
