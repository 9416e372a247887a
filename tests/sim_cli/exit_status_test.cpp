// zknrd-sim run as a script runs it: the exit status says whether every
// command of the script did what it was asked.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"

namespace {

constexpr const char* kSmallMachine = "--memory --drives 3 --drive-size 64M --drive-speed instant --script -";

TEST(ExitStatus, AnyFailedCommandOfAScriptMakesItNonZero) {
  struct Case {
    const char* what;
    const char* commands;
    int status;
  };
  const Case cases[] = {
      {"clean", "create 1 0,1 16M\\nwrite 0:0:0:0 0 8 7\\ncheck 0:0:0:0 0 8 7\\nquit\\n", 0},
      {"failed check", "create 1 0,1 16M\\nwrite 0:0:0:0 0 8 7\\ncheck 0:0:0:0 0 8 8\\nquit\\n", 3},
      {"unknown command", "frobnicate\\n", 3},
      {"error line", "sleep -1\\nquit\\n", 3},
      {"refused controller command", "delete 3\\nquit\\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    EXPECT_EQ(zktest::run_simulator(kSmallMachine, c.commands, &out), c.status) << out;
    // The run still goes on to its end.
    EXPECT_NE(out.find("module unloaded"), std::string::npos) << out;
  }
}

}  // namespace
