// A controller command given up while something held the drives' I/O (the
// driver_disabled switch, hot-plug events, the adapter held in reset): once
// the hold has gone the controller answers again. Each row is the lives of
// zknrd-sim on one data directory, as a user runs them; the last line of the
// last life is a `volumes` that must be answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

struct HeldThenAnswers {
  const char* name;
  const char* options;
  std::vector<std::string> lives;  // every life but the last ends in quit
  // Shown by the last `volumes` once the hold has gone.
  const char* answer;
  // Options of the last life only (a drive left out at its start).
  const char* last_options = "";
};

void PrintTo(const HeldThenAnswers& h, std::ostream* os) { *os << h.name; }

class HoldGone : public ::testing::TestWithParam<HeldThenAnswers> {};

TEST_P(HoldGone, TheControllerAnswersAgain) {
  const HeldThenAnswers& h = GetParam();
  zktest::TempDir dir("../dev/shm/zknrd-commands-end2");
  ASSERT_FALSE(dir.path().empty());
  const std::string options = std::string(h.options) + " --data " + dir.path() + " --script -";
  std::string out;
  for (size_t i = 0; i < h.lives.size(); ++i) {
    out.clear();
    const bool last_life = i + 1 == h.lives.size();
    zktest::run_simulator(last_life ? options + " " + h.last_options : options, h.lives[i] + "quit\\n", &out);
  }
  const size_t last = out.rfind("MARK");
  ASSERT_NE(last, std::string::npos) << out;
  const std::string after = out.substr(last);
  EXPECT_EQ(after.find("does not answer"), std::string::npos) << out;
  EXPECT_NE(after.find(h.answer), std::string::npos) << out;
  EXPECT_NE(after.find("\nmodule unloaded\n"), std::string::npos) << out;
}

// MARK is a console comment the firmware echoes, written once the hold has
// gone: what follows it is the controller's answer afterwards.
INSTANTIATE_TEST_SUITE_P(
    Holds, HoldGone,
    ::testing::Values(
        // The background task's surface step and a failed drive's commands
        // waited behind driver_disabled; the background task also runs the
        // console line that clears it.
        HeldThenAnswers{"DriverDisabledFailDrive",
                        "--board ahci --drives 5 --drive-size 64M --drive-speed ssd --seed 263",
                        {"create 4 1,0,3 10000 64\\ncreate 1+0 0,4,2,3 12M 256\\n",
                         "write 0:0:0:1 20572 1038 11\\nconsole set global driver_disabled 1\\nfail 1\\n"
                         "console set global driver_disabled 0\\nconsole // MARK\\nvolumes\\n"},
                        "U00 RAID 4 drives 1,0,3 blocks 10000 strip 64 state DEGRADED"},
        HeldThenAnswers{"DriverDisabledCheck",
                        "--board sas --drives 7 --drive-size 64M --drive-speed instant --cache --seed 258",
                        {"create n-way 12,14,8 4M 128\\npull 12\\nvolumes\\nwrite 0:0:0:0 5403 178 5\\n",
                         "create 4 13,9,10 16M 16 rpi\\nconsole set global driver_disabled 1\\nvolumes\\n"
                         "check 0:0:0:0 5403 178 5\\nconsole set global driver_disabled 0\\nconsole // MARK\\n"
                         "volumes\\n"},
                        "U01 RAID 4 drives 13,9,10"},
        // Held across the background task's hourly drive checks, which
        // would wait in the drives' queues and keep the console line back.
        HeldThenAnswers{"DriverDisabledAcrossTheHourlyDriveChecks",
                        "--board sas --drives 4 --drive-size 48M --drive-speed instant",
                        {"create 1 8,9 8M\\nsurface delay 0\\nconsole set global driver_disabled 1\\nskip 3700\\n"
                         "console set global driver_disabled 0\\nconsole // MARK\\nvolumes\\n"},
                        "U00 RAID 1 drives 8,9 blocks 16384"},
        // With hot-plug events held a pulled drive's volume takes a write
        // its drive cannot: the read after it waited for that write's line,
        // which failed again at every try, until the host gave up.
        HeldThenAnswers{"HotPlugHeldPulledVolume",
                        "--board sas --drives 5 --drive-size 48M --drive-speed instant --cache --seed 921",
                        {"create 5 10,8,12,11,9 8M 16\ncreate 0 11 8M 16\nwrite 0:0:0:1 11468 79 4\n",
                         "background suspend nohotplug\npull 11\nwrite 0:0:0:1 11526 25 8\n"
                         "check 0:0:0:1 11468 58 4\nconsole // MARK\nvolumes\n"},
                        "U01 RAID 0 drives 11", "--empty 4"}),
    [](const ::testing::TestParamInfo<HeldThenAnswers>& i) { return std::string(i.param.name); });

}  // namespace
