// Write-back data lost at a power loss (the capacitor gone, or held lines
// dropped by a start with another configuration's drives) while the start
// that learns of it has a unit waiting for its drives or loads no
// configuration, or after the host accepted a unit and the cache was laid
// out again: the volumes that held the lines fail, and never serve their
// drives' older blocks. Each row is
// lives of zknrd-sim, as a user runs them; a life may run on drives of
// another machine, one of which then takes a place of the first machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace loss_waiting {
namespace {

struct Life {
  // Options beyond the row's (the seed, empty places).
  const char* options;
  const char* script;
  // Run on another machine's drives; its drive `drive` then takes place
  // `place` of the first machine (-1: a life of the first machine).
  int drive = -1;
  int place = -1;
  // What its answers must hold (the write the check looks for was taken).
  const char* says = "";
};

struct LossRow {
  const char* name;
  const char* options;
  std::vector<Life> lives;
  // The last life (on the first machine) and what its answers must hold.
  Life check;
  std::vector<const char*> holds;
};

void PrintTo(const LossRow& r, std::ostream* os) { *os << r.name; }

class LossWhileUnitsWait : public ::testing::TestWithParam<LossRow> {};

TEST_P(LossWhileUnitsWait, FailsTheVolumesThatHeldTheLines) {
  const LossRow& r = GetParam();
  zktest::TempDir dir("../dev/shm/zknrd-loss-waiting");
  zktest::TempDir other("../dev/shm/zknrd-loss-waiting-other");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_FALSE(other.path().empty());
  auto options = [&](const Life& l, const std::string& data) {
    return std::string(r.options) + " --cache " + l.options + " --data " + data + " --script -";
  };
  for (const Life& l : r.lives) {
    std::string out;
    const bool away = l.drive >= 0;
    zktest::run_simulator(options(l, away ? other.path() : dir.path()), l.script, &out);
    ASSERT_TRUE(out.find("module unloaded") != std::string::npos || out.find("power cut:") != std::string::npos)
        << out;
    ASSERT_NE(out.find(l.says), std::string::npos) << l.says << "\n" << out;
    if (!away) continue;
    for (const char* ext : {".img", ".id"}) {
      std::error_code ec;
      std::filesystem::copy_file(other.path() + "/drive" + std::to_string(l.drive) + ext,
                                 dir.path() + "/drive" + std::to_string(l.place) + ext,
                                 std::filesystem::copy_options::overwrite_existing, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }
  std::string last;
  zktest::run_simulator(options(r.check, dir.path()), std::string(r.check.script) + "quit\\n", &last);
  ASSERT_NE(last.find("module unloaded"), std::string::npos) << last;
  for (const char* want : r.holds) EXPECT_NE(last.find(want), std::string::npos) << want << "\n" << last;
  // Never the older blocks as the volume's, before or after a host's
  // accept of the waiting unit.
  EXPECT_EQ(last.find("mismatch"), std::string::npos) << last;
  EXPECT_EQ(last.find("check ok"), std::string::npos) << last;
}

constexpr const char* kSas = "--board sas --drives 7 --drive-size 48M --drive-speed 100,8";
constexpr const char* kBlade = "--board sas-blade --drives 4 --drive-size 64M --drive-speed ssd --phy-enable 0x0f";
constexpr const char* kAhci = "--board ahci --drives 5 --drive-size 48M --drive-speed ssd";

INSTANTIATE_TEST_SUITE_P(
    Starts, LossWhileUnitsWait,
    ::testing::Values(
        // The module's memory lost at the cut; another machine's drive
        // then takes a member's place of the other volume, which waits.
        // Accepting the waiting volume does not bring the first one back.
        LossRow{"SasMemoryLostAnotherVolumeWaits", kSas,
                {{"--seed 180", "create 4 12,10,14 4M 64\\ncreate 1 8,13 16M 256\\nquit\\n"},
                 {"--seed 180", "write 0:0:0:0 7894 94 11\\ncapacitor absent\\npower-cut\\n", -1, -1, "wrote 94 blocks"},
                 {"--seed 1344", "create 1 9,14 8M 64\\nquit\\n", 1, 0}},
                {"--seed 180", "volumes\\ncheck 0:0:0:0 7894 94 11\\naccept 1\\nvolumes\\ncheck 0:0:0:0 7894 94 11\\n"},
                {"U00 RAID 4 drives 12,10,14 blocks 8192 strip 64 state FAILED"}},
        // Held lines dropped by a start with only another configuration's
        // drive; the next start lacks that place and the other volume waits.
        LossRow{"BladeHeldLinesDroppedAnotherVolumeWaits", kBlade,
                {{"--seed 753", "create 1 9,10 8M 128\\ncreate 1+0 10,9,8,11 16M 512\\nwrite 0:0:0:0 11612 911 1\\nquit\\n"},
                 {"--seed 753 --empty 3", "write 0:0:0:0 12855 243 11\\npower-cut\\n", -1, -1, "wrote 243 blocks"},
                 {"--seed 1467", "create 0 8 4M 64\\nquit\\n", 0, 0},
                 {"--seed 753 --empty 1,2,3", "quit\\n"}},
                {"--seed 753 --empty 0", "volumes\\ncheck 0:0:0:0 12855 243 11\\n"},
                {"U00 RAID 1 drives 8,9 blocks 16384 strip 128 state FAILED"}},
        // The memory lost at the cut, and the next start finds no drives
        // (no configuration loaded): the start with them fails the volume
        // whose writes the cache took, not the one whose cache was off.
        LossRow{"SasMemoryLostStartWithoutDrives", kSas,
                {{"--seed 180", "create 1 8,13 16M 256\\ncreate 0 9 8M\\ncache volume 1 off\\nquit\\n"},
                 {"--seed 180", "write 0:0:0:0 7894 94 11\\ncapacitor absent\\npower-cut\\n", -1, -1, "wrote 94 blocks"},
                 {"--seed 180 --empty 0,1,2,3,4,5,6", "quit\\n"}},
                {"--seed 180", "volumes\\ncheck 0:0:0:0 7894 94 11\\n"},
                {"U00 RAID 1 drives 8,13 blocks 32768 strip 256 state FAILED",
                 "U01 RAID 0 drives 9 blocks 16384 strip 128 state OK"}},
        // The host disabled the cache; a start lays it out again with the
        // default sizes, the host accepts a volume that waits (saving that
        // layout), writes, and the memory is lost at the cut.
        LossRow{"AhciCacheDisabledThenAcceptedMemoryLost", kAhci,
                {{"--seed 308", "create 1+0 1,2,0,3 4M 512\\nquit\\n"},
                 {"--seed 308", "cache disable\\nquit\\n"},
                 {"--seed 308 --empty 2",
                  "accept 0\\nwrite 0:0:0:0 2741 534 10\\ncapacitor absent\\npower-cut\\n", -1, -1,
                  "wrote 534 blocks"}},
                {"--seed 308", "volumes\\ncheck 0:0:0:0 2741 534 10\\n"},
                {"U00 RAID 1+0 drives 1,2,0,3 blocks 8192 strip 512 state FAILED"}}),
    [](const ::testing::TestParamInfo<LossRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace loss_waiting
