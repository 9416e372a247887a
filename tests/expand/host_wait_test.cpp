// A host write that lands on the chunk an expand is moving waits for that
// chunk. With drives that answer at once the whole expand can end while the
// write waits: the write is answered all the same, and reads back. Run as a
// user runs zknrd-sim; a write that is never answered keeps the program
// from ending, so the run has a limit.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"

namespace {

struct HostWaitCase {
  const char* name;
  const char* options;
  const char* script;
};

class ExpandHostWait : public testing::TestWithParam<HostWaitCase> {};

TEST_P(ExpandHostWait, TheWriteIntoTheFirstChunkIsAnswered) {
  const HostWaitCase& c = GetParam();
  std::string cmd = std::string("printf '") + c.script + "' | timeout -k 10 120 " + zktest::simulator_binary() +
                    " --memory --cache --seed 7 " + c.options + " 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = pclose(f);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "(124: the run did not end)\n" << out;
  EXPECT_NE(out.find("check ok"), std::string::npos) << out;
  EXPECT_NE(out.find("state OK"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ExpandHostWait,
    testing::Values(HostWaitCase{"raid0_ahci", "--board ahci --drives 3",
                                 "create 0 0,1 8M 64\\nexpand 0 0,1,2 0 24576\\nwrite 0:0:0:0 0 64 1\\n"
                                 "check 0:0:0:0 0 64 1\\nvolumes\\nquit\\n"},
                    HostWaitCase{"raid5_sas", "--board sas --drives 4",
                                 "create 5 8,9,10 8M 64\\nexpand 0 8,9,10,11 5 24576\\n"
                                 "write 0:0:0:0 120 1200 1005\\ncheck 0:0:0:0 120 1200 1005\\nvolumes\\nquit\\n"}),
    [](const testing::TestParamInfo<HostWaitCase>& i) { return std::string(i.param.name); });

}  // namespace
