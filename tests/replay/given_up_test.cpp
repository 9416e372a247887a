// A command zknrd-sim gives up on (drive I/O held by hand: the controller
// never answers) goes on alone inside the driver; it must not move firmware
// time by itself while the script goes on, or how far time got between two
// lines would depend on the host's scheduling. Each command given up on
// takes its wait of 600 s of firmware time, and no more.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

TEST(GivenUp, ACommandGivenUpOnMovesNoTimeAfterItsWait) {
  zktest::TempDir dir("zknrd-given-up");
  ASSERT_FALSE(dir.path().empty());
  std::string out;
  zktest::run_simulator("--drives 2 --drive-size 32M --drive-speed instant --seed 5 --data " + dir.path() +
                            " --script -",
                        "create 1 0,1 16M\\nsurface delay 0\\nconsole set global driver_disabled 1\\ntime\\n"
                        "mp save 0\\ntime\\nvolumes\\ntime\\n",
                        &out);
  std::vector<double> times;
  static const std::regex said("firmware time ([0-9.]+) s");
  for (std::sregex_iterator i(out.begin(), out.end(), said), end; i != end; ++i) times.push_back(std::stod((*i)[1]));
  ASSERT_EQ(times.size(), 3u) << out;
  EXPECT_DOUBLE_EQ(times[1] - times[0], 600.0) << out;
  EXPECT_DOUBLE_EQ(times[2] - times[1], 600.0) << out;
}

}  // namespace
