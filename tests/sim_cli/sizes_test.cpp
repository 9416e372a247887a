// Sizes follow one rule everywhere (512-byte blocks, or bytes with a unit),
// drives too small for the controller to show are refused with the
// minimum, and a blank drive without a size takes the size of the drive its
// port held, whatever the machine's default.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(Sizes, OneRuleAndAMinimum) {
  struct Case {
    const char* options;
    const char* commands;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"--drive-size 65536", "machine\\nquit\\n", 0, "port 0 link up gen3 disk blocks 65536 "},
      {"--drive-size 48M", "pull 1\\ninsert 1 blank 65535\\ninsert 1 blank 16M\\nquit\\n", 3,
       "error: SIZE is at least 32M (65536 blocks), in 512-byte blocks, or bytes with a K, M, G or T suffix"},
      {"--drive-size 16M", "quit\\n", 64, "--drive-size takes a size from 32M (65536 blocks) to 1024T"},
      {"--memory --data /tmp", "quit\\n", 64, "--data and --memory exclude each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    std::string out;
    EXPECT_EQ(zktest::run_simulator(std::string("--memory --drives 2 --drive-speed instant --script - ") + c.options,
                                    c.commands, &out),
              c.status)
        << out;
    EXPECT_TRUE(has(out, c.said)) << out;
  }
}

TEST(Sizes, ABlankTakesTheSizeOfTheDriveItsPortHeld) {
  zktest::TempDir dir("zksizes");
  const std::string data = "--data " + dir.path() + " --drives 2 --drive-speed instant --script -";
  std::string out;
  ASSERT_EQ(zktest::run_simulator(data + " --drive-size 64M", "quit\\n", &out), 0) << out;
  // Started again with the machine's own default size (1G): the images keep
  // theirs, and so does a blank put in a port without a size.
  out.clear();
  ASSERT_EQ(zktest::run_simulator(data, "pull 1\\ninsert 1 blank\\nmachine\\nquit\\n", &out), 0) << out;
  EXPECT_TRUE(has(out, "port 1 link up gen3 disk blocks 131072 ")) << out;
  // Without --drive-size nothing is said of the images' own sizes.
  EXPECT_FALSE(has(out, "keeps the size of its image")) << out;
}

}  // namespace
