// zknrd-sim run as a script runs it: the exit status says whether every
// command of the script did what it was asked.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"

namespace {

constexpr const char* kSmallMachine = "--memory --drives 3 --drive-size 64M --drive-speed instant --script -";

struct StatusCase {
  const char* what;
  const char* commands;
  int status;
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

// Any failed command of a script makes the status non-zero; the run still
// goes on to its end.
TEST_P(ExitStatus, AnyFailedCommandOfAScriptMakesItNonZero) {
  const StatusCase& c = GetParam();
  std::string out;
  EXPECT_EQ(zktest::run_simulator(kSmallMachine, c.commands, &out), c.status) << out;
  EXPECT_NE(out.find("module unloaded"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ExitStatus,
    ::testing::Values(StatusCase{"clean", "create 1 0,1 16M\\nwrite 0:0:0:0 0 8 7\\ncheck 0:0:0:0 0 8 7\\nquit\\n", 0},
                      StatusCase{"failed_check", "create 1 0,1 16M\\nwrite 0:0:0:0 0 8 7\\ncheck 0:0:0:0 0 8 8\\nquit\\n",
                                 3},
                      StatusCase{"unknown_command", "frobnicate\\n", 3},
                      StatusCase{"error_line", "sleep -1\\nquit\\n", 3},
                      StatusCase{"refused_controller_command", "delete 3\\nquit\\n", 3},
                      // A second NOTIFY ON EVENT while one waits, a cancel with
                      // none waiting.
                      StatusCase{"refused_event_notify", "events notify 0 1\\nevents notify 1 1\\nquit\\n", 3},
                      StatusCase{"refused_event_cancel", "events cancel\\nquit\\n", 3},
                      StatusCase{"words_not_taken", "drives junk\\nquit\\n", 3},
                      // klog's own usage line, though its lines are the
                      // firmware's text and never count.
                      StatusCase{"klog_usage", "klog zz\\nquit\\n", 3},
                      // A cut at a moment that cannot be, or has passed.
                      StatusCase{"power_cut_at_past_a_nanosecond", "power-cut at 1.0000001\\nquit\\n", 3},
                      StatusCase{"power_cut_at_a_moment_passed", "power-cut at-time 0.5 0\\nquit\\n", 3}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.what); });

}  // namespace
