// zknrd-sim as a user runs it: the board's console lines, the cache
// module's memory found at start, and the `temp` command and the
// `--cache-spd` option.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"

namespace {

// Matches a substring anywhere in the output, so a text holding several line breaks also demands
// that those lines follow each other directly and in order.
bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(BoardSim, BoardInfoNamesTheBoardAndTheModulesMemoryIsFound) {
  std::string out;
  // Status 3 is no count of refusals: two refused commands give it here, and a single one gives it
  // in the SAS board's test.
  ASSERT_EQ(zktest::run_simulator("--memory --cache --klog --drives 1 --drive-size 64M --script -",
                                  "console hw board info\\ntemp\\ntemp int 41\\ntemp cap 254\\ntemp product 0x3c\\n"
                                  "temp\\ntemp int 256\\ntemp fan 3\\nquit\\n",
                                  &out),
            3)  // the two refused temp commands
      << out;
  EXPECT_TRUE(has(out, "Subsystem ID:     0x33111EA7\n")) << out;
  // The trailing blanks count: the vendor is padded to 8 characters and the product to 16, the
  // widths of the SCSI inquiry fields.
  EXPECT_TRUE(has(out, "Vendor ID:        ZK      \n"));
  EXPECT_TRUE(has(out, "Product ID:       Q57xr           \n"));
  EXPECT_TRUE(has(out, "Found 512 MiB of cache memory\n"));
  EXPECT_TRUE(has(out, "int 35\next1 35\next2 35\ncap 30\nproduct 0x3d\n"));
  // The second listing shows that each accepted change touched its own value alone, since ext1 and
  // ext2 still read 35.
  EXPECT_TRUE(has(out, "int 41\next1 35\next2 35\ncap 254\nproduct 0x3c\n"));
  size_t usage = 0;
  // Searching again from at + 1 steps past the hit just counted; without it the loop would never
  // end.
  for (size_t at = out.find("error: usage: temp"); at != std::string::npos; at = out.find("error: usage: temp", at + 1))
    ++usage;
  EXPECT_EQ(usage, 2u) << "256 and an unknown channel are refused";
}

TEST(BoardSim, ASasBoardNamesItself) {
  std::string out;
  ASSERT_EQ(zktest::run_simulator("--memory --board sas --drives 1 --drive-size 64M --script -",
                                  "console hw board info\\ntemp\\nquit\\n", &out),
            3)  // temp without the module is refused
      << out;
  EXPECT_TRUE(has(out, "Subsystem ID:     0x33011EA7\n")) << out;
  EXPECT_TRUE(has(out, "Product ID:       Q59xr           \n"));
  EXPECT_TRUE(has(out, "error: no cache module (start with --cache)"));
}

TEST(BoardSim, CacheSpdTakesOffsetAndValueWithTheModule) {
  struct Case {
    const char* options;
    const char* message;
  };
  // The first case is well formed and fails only for want of --cache. The others lack the value,
  // or put the offset or the value at 256, one past a byte's 255.
  const Case cases[] = {
      {"--cache-spd 186=0x49", "--cache-spd needs the cache module (--cache)"},
      {"--cache --cache-spd 186", "--cache-spd takes OFFSET=VALUE"},
      {"--cache --cache-spd 256=1", "--cache-spd takes OFFSET=VALUE"},
      {"--cache --cache-spd 186=0x100", "--cache-spd takes OFFSET=VALUE"},
  };
  for (const auto& c : cases) {
    std::string out;
    // A refused option ends with status 64, unlike the 3 of a refused script command.
    EXPECT_EQ(zktest::run_simulator(std::string("--memory ") + c.options + " --script -", "quit\\n", &out), 64)
        << c.options;
    EXPECT_TRUE(has(out, c.message)) << c.options << "\n" << out;
  }
}

}  // namespace
