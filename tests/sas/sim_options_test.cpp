// zknrd-sim's options for the SAS adapter's IOC, run as a user runs them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/sim_cli.h"

namespace {

// Runs zknrd-sim with the options and the commands; its output and status.
int run_sim(const std::string& options, const std::string& commands, std::string* out) {
  return zktest::run_simulator("--memory --drives 0 " + options, commands, out);
}

TEST(IocOptions, SetTheFactsAndTheFaultsOfTheIoc) {
  std::string out;
  ASSERT_EQ(run_sim("--board sas --ioc-facts fw-version=0x02000300 --ioc-facts sas-address=0x500143800000aa00 "
                    "--ioc-fault operational",
                    "machine\\nioc fault 0x2622\\nskip 5\\nmachine\\nquit\\n", &out),
            0)
      << out;
  EXPECT_NE(out.find("ioc firmware 02.00.03.00"), std::string::npos) << out;
  EXPECT_NE(out.find("ioc sas_address 0x500143800000aa00"), std::string::npos) << out;
  // Left operational: one hard reset before the facts, one for the fault.
  EXPECT_NE(out.find("ioc resets hard 1 "), std::string::npos) << out;
  EXPECT_NE(out.find("ioc resets hard 2 "), std::string::npos) << out;
  EXPECT_EQ(out.find("ioc state fault"), std::string::npos) << out;
}

TEST(IocOptions, BadOnesAreRefused) {
  for (const char* bad : {"--board sas --ioc-fault bogus", "--board sas --ioc-facts request-credit=x",
                          "--board sas --ioc-facts max-msix=256", "--board sas --ioc-facts nothing=1",
                          "--board sas --ioc-facts fw-version", "--board ahci --ioc-fault operational"}) {
    std::string out;
    EXPECT_EQ(run_sim(bad, "quit\\n", &out), 64) << bad << "\n" << out;
  }
  std::string out;
  // The refused command makes the script's status 3.
  EXPECT_EQ(run_sim("--board ahci", "ioc restart\\nquit\\n", &out), 3);
  EXPECT_NE(out.find("error: this board has no SAS adapter"), std::string::npos) << out;
}

}  // namespace
