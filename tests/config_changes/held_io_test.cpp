// A change of the configuration asked for while drive I/O is held by hand
// (the console's driver_disabled) is refused: the new configuration could
// not reach the drives, and a deletion would already have dropped the
// unit's write-back data, so a power cut meanwhile brought the old unit
// back, state OK, without it. Each row: a volume with write-back data still
// dirty in the cache from the life before, a drive bay empty, drive I/O
// held, the change, a power cut; the next life finds the volume and its data
// as written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

struct HeldChange {
  const char* name;
  const char* line;
};

void PrintTo(const HeldChange& c, std::ostream* os) { *os << c.name; }

const char* const kOptions =
    "--board sas-blade --drives 3 --drive-size 64M --drive-speed instant --phy-enable 0x0f --cache --seed 223";

class HeldDriveIo : public ::testing::TestWithParam<HeldChange> {
 protected:
  // The lives every row starts from, run once: a RAID 5, then a write
  // whose lines the SAS adapter held in reset keeps dirty in the cache, as
  // they stay across the quit.
  static void SetUpTestSuite() {
    base_ = new zktest::TempDir("zknrd-held-io-base");
    const std::string options = std::string(kOptions) + " --data " + base_->path() + " --script -";
    std::string out;
    zktest::run_simulator(options, "create 5 9,10,8 24M 32\\nsurface delay 0\\nquit\\n", &out);
    zktest::run_simulator(options, "ioc hold-reset on\\nioc restart\\nwrite 0:0:0:0 18650 72 14\\nquit\\n", &out);
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  static zktest::TempDir* base_;
};
zktest::TempDir* HeldDriveIo::base_ = nullptr;

TEST_P(HeldDriveIo, AConfigurationChangeIsRefusedAndTheDataKept) {
  zktest::TempDir dir("zknrd-held-io");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(std::system(("cp -a --sparse=always " + base_->path() + "/. " + dir.path()).c_str()), 0);
  const std::string options = std::string(kOptions) + " --data " + dir.path() + " --script -";
  std::string out;
  zktest::run_simulator(options + " --empty 0",
                        "console set global driver_disabled 1\\n" + std::string(GetParam().line) + "\\npower-cut\\n",
                        &out);
  EXPECT_NE(out.find("set_cfg: refused while drive I/O is held"), std::string::npos) << out;
  EXPECT_EQ(out.find("does not answer"), std::string::npos) << out;
  out.clear();
  zktest::run_simulator(options, "volumes\\ncheck 0:0:0:0 18650 72 14\\nquit\\n", &out);
  EXPECT_NE(out.find("U00 RAID 5 drives 9,10,8 blocks 49152 strip 32 state OK"), std::string::npos) << out;
  EXPECT_EQ(out.find("U01"), std::string::npos) << out;
  EXPECT_NE(out.find("check ok 72 blocks"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Changes, HeldDriveIo,
                         ::testing::Values(HeldChange{"Delete", "delete 0"},
                                           HeldChange{"Create", "create 1 9,10 4M"}),
                         [](const ::testing::TestParamInfo<HeldChange>& i) { return std::string(i.param.name); });

}  // namespace
