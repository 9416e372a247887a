// zknrd-sim's options for where the SAS board's drives sit, run as a user
// runs them: chosen bays holding SATA drives, drives attached straight to
// the adapter's phys without the expander, and the phys a blade enables.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

// Runs zknrd-sim with the options and the commands; its output and status.
int run_sim(const std::string& options, const std::string& commands, std::string* out) {
  return zktest::run_simulator("--memory --board sas " + options, commands, out);
}

// The handles `machine` lists for occupied bays.
std::set<std::string> listed_handles(const std::string& out) {
  std::set<std::string> h;
  std::regex bay("bay [0-9]+ (sas|sata) address 0x[0-9a-f]+ handle 0x0*([0-9a-f]+)");
  for (std::sregex_iterator i(out.begin(), out.end(), bay), e; i != e; ++i) h.insert((*i)[2]);
  return h;
}

TEST(DriveOptions, ChosenBaysHoldSataDrives) {
  std::string out;
  ASSERT_EQ(run_sim("--klog --drives 8 --drive-size 64M --sata 6,7", "machine\\ndrives\\nquit\\n", &out), 0) << out;
  for (int b = 0; b < 8; ++b)
    EXPECT_NE(out.find("bay " + std::to_string(b) + (b >= 6 ? " sata " : " sas ")), std::string::npos) << b << out;
  EXPECT_NE(out.find("expander address"), std::string::npos) << out;
  for (int d = 8; d < 16; ++d) {
    char name[32];
    snprintf(name, sizeof name, "D%03d present", d);
    EXPECT_NE(out.find(name), std::string::npos) << out;
  }
  std::set<std::string> handles = listed_handles(out);
  EXPECT_EQ(handles.size(), 8u) << out;
  for (const std::string& h : handles) EXPECT_NE(out.find("PAL Shim: Target added DH: 0x" + h + "\n"), std::string::npos) << h;
}

TEST(DriveOptions, DirectAttachedDrivesCarryAVolume) {
  std::string out;
  ASSERT_EQ(run_sim("--klog --drives 4 --drive-size 64M --direct --sata 3",
                    "machine\\ndrives\\ncreate 5 0,1,2 8M 32\\nwrite 0:0:0:0 0 256 7\\ncheck 0:0:0:0 0 256 7\\nquit\\n",
                    &out),
            0)
      << out;
  EXPECT_EQ(out.find("expander address"), std::string::npos) << out;
  for (int p = 0; p < 4; ++p) EXPECT_NE(out.find("phy " + std::to_string(p) + " bay\n"), std::string::npos) << out;
  EXPECT_NE(out.find("phy 4 empty\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bay 3 sata "), std::string::npos) << out;
  // Directly attached drives are numbered from 0, in phy order.
  for (int d = 0; d < 4; ++d) {
    char name[32];
    snprintf(name, sizeof name, "D%03d present", d);
    EXPECT_NE(out.find(name), std::string::npos) << out;
  }
  std::set<std::string> handles = listed_handles(out);
  EXPECT_EQ(handles.size(), 4u) << out;
  for (const std::string& h : handles) EXPECT_NE(out.find("PAL Shim: Target added DH: 0x" + h + "\n"), std::string::npos) << h;
  // A volume over the three SAS disks takes I/O.
  EXPECT_NE(out.find("created U"), std::string::npos) << out;
  EXPECT_NE(out.find("check ok 256 blocks"), std::string::npos) << out;
}

// A blade enables the phys its local NVRAM names for the next start, and
// none when it names none.
TEST(DriveOptions, ABladeEnablesThePhysItsNvramNames) {
  struct {
    const char* options;
    const char* line;
    bool drives;
  } cases[] = {
      {"--board sas-blade --cache --klog --drives 4 --phy-enable 0x0f", "phy_enable = 0x0f\n", true},
      {"--board sas-blade --cache --klog --drives 4", "phy_enable = 0x00\n", false},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(run_sim(c.options, "drives\\nquit\\n", &out), 0) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.options << out;
    for (int d = 8; d < 12; ++d) {
      char name[32];
      snprintf(name, sizeof name, "D%03d present", d);
      EXPECT_EQ(out.find(name) != std::string::npos, c.drives) << c.options << out;
    }
  }
}

// The option asks again at every start that gives it, also of a data
// directory whose controller memory took the request before; a start
// without it enables none.
TEST(DriveOptions, ABladeRestartedWithTheOptionEnablesItsPhysAgain) {
  zktest::TempDir dir("zkblade");
  const struct {
    const char* option;
    const char* line;
    bool drives;
  } starts[] = {
      {" --phy-enable 0x0f", "phy_enable = 0x0f\n", true},
      {" --phy-enable 0x0f", "phy_enable = 0x0f\n", true},
      {"", "phy_enable = 0x00\n", false},
  };
  for (const auto& s : starts) {
    std::string out;
    ASSERT_EQ(zktest::run_simulator("--data " + dir.path() +
                                        " --board sas-blade --cache --klog --drives 4 --drive-size 64M --script -" +
                                        s.option,
                                    "drives\\nquit\\n", &out),
              0)
        << out;
    EXPECT_NE(out.find(s.line), std::string::npos) << s.option << out;
    EXPECT_EQ(out.find("D008 present") != std::string::npos, s.drives) << s.option << out;
  }
}

TEST(DriveOptions, BadOnesAreRefused) {
  for (const char* bad : {"--drives 4 --sata x", "--drives 4 --sata 40", "--drives 4 --sata 6",
                          "--board ahci --drives 4 --sata 1", "--board ahci --direct", "--drives 4 --phy-enable 0x0f",
                          "--board sas-blade --phy-enable 0x100"}) {
    std::string out;
    EXPECT_EQ(run_sim(bad, "quit\\n", &out), 64) << bad << "\n" << out;
  }
}

}  // namespace
