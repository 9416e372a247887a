// Two drives are put back (swapped, or each in its own bay) and leave again
// before the firmware has looked at them: the PAL_EVENT task then asks a
// drive that is gone who it is, with a pause between the tries. A quit meanwhile stops the tasks; the task must
// end within the stop's grace, or the module is unloaded with the blocks it
// took still held. Each row is one life of zknrd-sim ending in quit, which
// must unload the module whole.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

struct SwapRow {
  const char* name;
  const char* options;
  // The drives: the unit, then how they move.
  const char* moves;
  // What happens between the moves and the quit.
  const char* then;
};

void PrintTo(const SwapRow& r, std::ostream* os) { *os << r.name; }

class SwapThenQuit : public ::testing::TestWithParam<SwapRow> {};

TEST_P(SwapThenQuit, UnloadsTheModuleWhole) {
  const SwapRow& r = GetParam();
  zktest::TempDir dir("zknrd-swap-quit");
  ASSERT_FALSE(dir.path().empty());
  const std::string options = std::string(r.options) +
                              " --drives 5 --drive-size 64M --drive-speed instant --seed 384 --data " + dir.path() +
                              " --script -";
  std::string out;
  EXPECT_EQ(zktest::run_simulator(options, std::string(r.moves) + r.then + "quit\\n", &out), 0) << out;
  // The last line: the module went, and nothing of its heap stayed.
  ASSERT_GE(out.size(), 1u);
  const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_EQ(last, "module unloaded\n") << out;
  EXPECT_EQ(out.find("error:"), std::string::npos) << out;
}

// Bays 3 and 4 hold D011 and D012: both are pulled, put back in each
// other's bay, and pulled again at once.
constexpr const char* kSasSwap =
    "create 0 9,10,8 16M 256\\npull 12\\npull 11\\ninsert bay:4 11\\ninsert bay:3 12\\npull 11\\npull 12\\n";

INSTANTIATE_TEST_SUITE_P(
    Moves, SwapThenQuit,
    ::testing::Values(
        SwapRow{"SlowMemberWrittenBehindTheSwap", "--board sas", kSasSwap,
                "latency 9 5000\\nwrite 0:0:0:0 21990 182 1\\n"},
        SwapRow{"IdleBehindTheSwap", "--board sas", kSasSwap, "skip 15\\n"},
        SwapRow{"HungMemberBehindTheSwap", "--board sas", kSasSwap, "hang 9\\nwrite 0:0:0:0 21990 182 1\\nskip 15\\n"},
        SwapRow{"WithTheCacheModule", "--board sas --cache", kSasSwap, "skip 15\\n"},
        SwapRow{"Blade", "--board sas-blade --cache --phy-enable 0xff", kSasSwap, "skip 15\\n"},
        // No swap: two drives back in their own bays and out again; the
        // second one's insertion waits behind the first one's.
        SwapRow{"TwoDrivesBackInTheirOwnBays", "--board sas",
                "create 0 9,10,8 16M 256\\npull 12\\npull 11\\ninsert 11\\ninsert 12\\npull 11\\npull 12\\n",
                "skip 15\\n"},
        SwapRow{"SataDrivesSwapped", "--board sas --sata 3,4", kSasSwap, "skip 15\\n"},
        // The swapped drives stay: they are looked at and answer.
        SwapRow{"SwapWithoutPullsAfterIt", "--board sas",
                "create 0 9,10,8 16M 256\\npull 12\\npull 11\\ninsert bay:4 11\\ninsert bay:3 12\\n", "skip 15\\n"},
        SwapRow{"AhciPorts", "--board ahci",
                "create 0 0,1,2 16M 256\\npull 4\\npull 3\\ninsert port:4 3\\ninsert port:3 4\\npull 3\\npull 4\\n",
                "skip 15\\n"}),
    [](const ::testing::TestParamInfo<SwapRow>& i) { return std::string(i.param.name); });

}  // namespace
