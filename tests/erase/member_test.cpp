// An erase of a drive that holds a volume's data (a member, or a spare
// that took a member's place) takes the drive out of its volumes and saves
// that before the erase writes: at every later start the erased drive is a
// failed member, never a current one, and the volume's reads come from the
// members that kept the data. A drive in no volume is still erased. Each
// row boots a machine on kept drive images, erases, and starts it again
// (after the erase ended, or after a power cut while it ran).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "erase/erase_fixture.h"

namespace {

using erasetest::EraseTest;

struct Row {
  const char* name;
  const char* board;
  bool cache;
  const char* level;
  const char* members;  // by drive number
  const char* spare;    // "" or a drive made spare and put in use for `fail`
  const char* fail;
  const char* erased;   // the drive erased
  const char* how;      // the command, "%s" standing for the drive
  bool cut;             // restart while the erase runs (its drive slowed)
  uint32_t others;      // the ports of the members that kept the data
  bool neighbour;       // a second volume on the same drives, the one erased
};

// SAS bays 0-3 hold drives 8-11.
const Row kRows[] = {
    {"Raid1Ahci", "ahci", false, "1", "0,1", "", "", "1", "erase drive %s pattern 2", false, 0x1, false},
    {"Raid5SasCutMidErase", "sas", false, "5", "8,9,10", "", "", "9", "erase drive %s pattern 2", true, 0x5, false},
    {"NWayBladeCached", "sas-blade", true, "n-way", "8,9,10", "", "", "10", "erase drive %s pattern 3", false, 0x3, false},
    {"Raid10AhciConsole", "ahci", false, "1+0", "0,1,2,3", "", "", "2", "console test erase pattern=2 pdrive=%s",
     false, 0x8, false},
    {"Raid1AhciCutMidErase", "ahci", true, "1", "0,1", "", "", "0", "erase drive %s pattern 3", true, 0x2, false},
    {"SpareInUseAhci", "ahci", false, "1", "0,1", "2", "0", "2", "erase drive %s pattern 1", false, 0x2, false},
    {"FreeDriveAhci", "ahci", false, "1", "0,1", "", "", "3", "erase drive %s pattern 1", false, 0, false},
    {"NeighbourVolumeSasCached", "sas", true, "5", "8,9,10", "", "", "1", "erase volume %s pattern 2", false, 0, true},
    {"NeighbourVolumeAhciDeleted", "ahci", false, "1", "0,1", "", "", "1", "erase volume %s pattern 3 delete", false,
     0, true},
};

std::string drive_name(const char* d) { return std::string(d[1] ? "D0" : "D00") + d; }

class EraseMember : public EraseTest, public testing::WithParamInterface<Row> {
 protected:
  zkhost::SimOptions machine(uint32_t empty = 0) {
    zkhost::SimOptions o = options(GetParam().board, true);
    o.machine.cache = GetParam().cache;
    if (std::string(GetParam().board) == "sas-blade") o.machine.phy_enable = 0x0f;
    o.machine.empty_ports = empty;
    return o;
  }
  bool first_life();
  std::string cmd(const char* form, const char* drive) {
    char line[96];
    snprintf(line, sizeof line, form, drive);
    return line;
  }
  // The volume's data reads back, or its reads are refused (the volume
  // FAILED, waiting for its members or gone): never the erased drive's
  // zeros answered as data.
  void never_zeros(const std::string& when) {
    std::string check = run("check 0:0:0:0 16 512 7");
    EXPECT_TRUE(check == "check ok 512 blocks\n" || check.rfind("error:", 0) == 0)
        << when << "\n" << run("volumes") << check << run("erase");
  }
};

// The first life: the volume made and written, a spare put in use where
// the row has one, and the erase asked for; false, with the step's text
// printed, when a step went otherwise.
bool EraseMember::first_life() {
  const Row& r = GetParam();
  auto step = [](bool ok, const std::string& what) {
    if (!ok) fprintf(stderr, "step failed: %s\n", what.c_str());
    return ok;
  };
  start_machine(machine());
  std::string said = run(std::string("create ") + r.level + " " + r.members + " 2M");
  if (!step(said.find("created U00") != std::string::npos, said)) return false;
  if (!step(run("surface delay 0") == "surface delay 0\n", "surface delay 0")) return false;
  if (r.neighbour) {
    said = run(std::string("create ") + r.level + " " + r.members + " 2M");
    if (!step(said.find("created U01") != std::string::npos, said)) return false;
    if (!step(run("write 0:0:0:1 0 1024 9") == "wrote 1024 blocks\n", "write U01")) return false;
  }
  if (!step(run("write 0:0:0:0 16 512 7") == "wrote 512 blocks\n", "write U00")) return false;
  if (*r.spare) {
    said = run(std::string("spare 0 ") + r.spare);
    if (!step(said.find("set") != std::string::npos, said)) return false;
    run(std::string("fail ") + r.fail);
    bool in_use = zktest::eventually_held(kernel(), [&] {
      said = run("volumes");
      return said.find("state OK spare " + drive_name(r.spare) + " for") != std::string::npos;
    }, 600000);
    if (!step(in_use, said)) return false;
  }
  if (r.cut && !step(run(std::string("latency ") + r.erased + " 50") == "ok\n", "latency")) return false;
  run(cmd(r.how, r.erased));
  if (!r.cut)
    return step(wait_for(r.neighbour ? "Erase complete, logical drive U01" : "Physical drive erase complete"),
                "the erase's end");
  if (!step(wait_for("Erase starting, physical drive " + drive_name(r.erased)), "the erase's start")) return false;
  said = state_of(drive_name(r.erased));
  return step(said.find("running") != std::string::npos, said);
}

TEST_P(EraseMember, TheErasedDriveIsNeverTakenBackAsCurrent) {
  const Row& r = GetParam();
  if (!r.cut) {
    ASSERT_TRUE(first_life());
    run("quit");
  } else {
    // The power goes while the erase runs: in a child, since the cut ends
    // the process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!first_life()) _exit(4);
      run("power-cut");
      _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the life before the cut failed";
  }

  start_machine(machine());
  {
    std::string volumes = run("volumes");
    EXPECT_EQ(volumes.find("state FAILED"), std::string::npos) << volumes;
  }
  never_zeros("with every drive");
  run("quit");
  if (!r.others) return;
  start_machine(machine(r.others));
  never_zeros("without the members that kept the data");
}

INSTANTIATE_TEST_SUITE_P(Rows, EraseMember, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

using erasetest::EraseTest;

// While a volume waits for its missing drives nothing is saved, so an
// erase could not keep its drive out of its volumes: every way of starting
// one, the console's included, is refused in words and changes nothing,
// in that life or the next.
TEST_F(EraseTest, AnEraseIsRefusedWhileAVolumeWaitsForItsDrives) {
  zkhost::SimOptions o = options("ahci", true);
  start_machine(o);
  ASSERT_NE(run("create 1 0,1 2M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 1 2,3 2M").find("created U01"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  ASSERT_EQ(run("write 0:0:0:1 16 512 7"), "wrote 512 blocks\n");
  run("quit");

  o.machine.empty_ports = 0x2;
  start_machine(o);
  ASSERT_NE(run("volumes").find("U00 RAID 1 drives 0,1 blocks 4096 strip 128 state LOOSE_CABLE"), std::string::npos)
      << run("volumes");
  for (const char* line : {"erase drive 2 pattern 1", "erase volume 1", "console test erase pattern=1 pdrive=2",
                           "console test erase pattern=2 unit=1", "console test erase pattern=1 pdrive=3"}) {
    const std::string said = run(line);
    EXPECT_NE(said.find("refused: U00 waits for its missing drives"), std::string::npos) << line << ": " << said;
    EXPECT_EQ(run("erase"), "no erase\n") << line;
  }
  run("quit");

  o.machine.empty_ports = 0;
  start_machine(o);
  EXPECT_EQ(run("erase"), "no erase\n");
  const std::string volumes = run("volumes");
  EXPECT_NE(volumes.find("U01 RAID 1 drives 2,3 blocks 4096 strip 128 state OK"), std::string::npos) << volumes;
  EXPECT_EQ(run("check 0:0:0:1 16 512 7"), "check ok 512 blocks\n");
}

}  // namespace

namespace {

using erasetest::EraseTest;

// On the SAS board a start with a bay empty numbers the drives behind it
// lower: the erased member's erase goes with it to the number it takes
// (the missing drive's), so the healthy drive that takes its old number is
// not taken out for it, and the erased drive back in its bay at the next
// start is still out of its volumes.
TEST_F(EraseTest, AnErasedMembersEraseFollowsItWhenTheDrivesAreNumberedAgain) {
  zkhost::SimOptions o = options("sas", true);
  start_machine(o);
  ASSERT_NE(run("create 1+0 10,11,9,8 2M 256").find("created U00"), std::string::npos);
  ASSERT_NE(run("create n-way 9,11,10 2M").find("created U01"), std::string::npos);
  ASSERT_NE(run("create 1+0 10,8,11,9 1M 16").find("created U02"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  run("erase drive 9");
  ASSERT_TRUE(wait_for("D009 Physical drive erase complete"));
  ASSERT_EQ(run("pull 11"), "ok\n");
  ASSERT_EQ(run("write 0:0:0:2 1045 245 3"), "wrote 245 blocks\n");
  run("quit");

  o.machine.empty_ports = 0x2;  // bay 1, drive 9's
  start_machine(o);
  std::string volumes = run("volumes");
  EXPECT_EQ(volumes.find("FAILED"), std::string::npos) << "a healthy drive was taken for the erased one\n" << volumes;
  run("quit");

  o.machine.empty_ports = 0;
  start_machine(o);
  volumes = run("volumes");
  const std::string check = run("check 0:0:0:2 1045 245 3");
  EXPECT_TRUE(check == "check ok 245 blocks\n" || check.rfind("error:", 0) == 0) << volumes << check << run("erase");
}

}  // namespace
