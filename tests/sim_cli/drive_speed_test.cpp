// Drives that take firmware time as real ones do: by default each at the
// speed of its kind, chosen with --drive-speed; a rebuild then takes
// firmware seconds that `volumes` can watch, at no cost in real time.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/sim_cli.h"
#include "support/sim_fixture.h"

namespace {

struct SpeedCase {
  const char* name;
  const char* options;
  std::vector<const char*> shown;  // in `machine`
};

class Speeds : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(Speeds, EachDriveTakesTheSpeedTheOptionsGiveIt) {
  const SpeedCase& c = GetParam();
  std::string out;
  EXPECT_EQ(zktest::run_simulator(std::string("--memory --drives 1 --drive-size 64M --script - ") + c.options,
                                  "machine\\nquit\\n", &out),
            0)
      << out;
  for (const char* shown : c.shown) EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(
    Options, Speeds,
    ::testing::Values(
        SpeedCase{"by_kind", "--drives 2 --ssd 1",
                  {"port 0 link up gen3 disk", "speed 150MB/s,12ms\n", "speed 500MB/s,0.1ms\n"}},
        SpeedCase{"instant", "--drive-speed instant", {"speed instant\n"}},
        SpeedCase{"chosen", "--drive-speed 80MB/s,9ms", {"speed 80MB/s,9ms\n"}},
        SpeedCase{"sas_by_kind", "--board sas --drives 2 --sata 1", {"speed 180MB/s,7ms\n", "speed 150MB/s,12ms\n"}}),
    [](const ::testing::TestParamInfo<SpeedCase>& i) { return std::string(i.param.name); });

TEST(DriveSpeedOption, BadSpeedsAreRefused) {
  for (const char* bad : {"fast", "0,5", "100,5000"}) {
    SCOPED_TRACE(bad);
    std::string out;
    EXPECT_EQ(zktest::run_simulator(std::string("--memory --drive-speed ") + bad, "quit\\n", &out), 64) << out;
    EXPECT_NE(out.find("--drive-speed takes"), std::string::npos) << out;
  }
}

struct Board {
  const char* board;
  const char* members;   // of a RAID 5 of 1 GiB
  const char* replaced;  // the member pulled and replaced by a blank drive
  uint64_t mb_per_s;     // the drives' speed; 0: each its kind's
};

class TimedDrives : public zktest::SimTest, public ::testing::WithParamInterface<Board> {};

// A RAID 5 of 1 GiB over drives of their own kind's speed (on the SAS
// board slower ones, whose requests wait in the adapter): once a blank
// drive takes a member's place, `volumes` shows the rebuild under way,
// part done, over firmware seconds.
TEST_P(TimedDrives, ARebuildShowsItsProgress) {
  const Board& b = GetParam();
  zkhost::SimOptions o = zktest::memory_machine(b.board);
  o.machine.drive_size = 512ull << 20;
  o.machine.drive_speed.reset();  // each drive at its kind's speed
  if (b.mb_per_s) o.machine.drive_speed = zksim::DriveSpeed{0, b.mb_per_s * 1'000'000};
  ASSERT_EQ(boot(o), 0);
  ASSERT_NE(run(std::string("create 5 ") + b.members + " 1G").find("created"), std::string::npos);
  run("surface delay 0");
  ASSERT_NE(run("write 0:0:0:0 0 64 7").find("wrote"), std::string::npos);
  ASSERT_EQ(run(std::string("pull ") + b.replaced), "ok\n");
  ASSERT_EQ(run(std::string("insert ") + b.replaced + " blank"), "ok\n");
  const std::regex progress(std::string("REBUILDING rebuild D0*") + b.replaced + R"( (\d+)% left (\d+))");
  std::string seen, last;
  for (int i = 0; i < 600 && seen.empty(); ++i) {
    run("sleep 0.1");
    last = run("volumes");
    std::smatch m;
    if (std::regex_search(last, m, progress) && std::stoi(m[1]) >= 1 && std::stoi(m[1]) <= 99) seen = m[0];
  }
  EXPECT_FALSE(seen.empty()) << last;
  // The drive in the member's place is its size, as the one it replaced.
  EXPECT_NE(run("machine").find("blocks 1048576 sector 512 faults 0 serial"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(Boards, TimedDrives,
                         ::testing::Values(Board{"ahci", "0,1,2,3", "1", 0}, Board{"sas", "8,9,10,11", "9", 20}),
                         [](const ::testing::TestParamInfo<Board>& i) { return std::string(i.param.board); });

}  // namespace
