// A volume whose last good copy leaves while a member put back is still
// being brought up (the controller lets a drive put in settle for ten
// seconds before it looks at it, and the removals that arrive meanwhile
// wait behind it): the volume has no good copy left and is FAILED at once,
// not DEGRADED until the returning drive is judged; reads then fail as a
// failed volume's do, and once the returning drive is judged the volume
// stays FAILED rather than serve the blocks that drive missed.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/temp_dir.h"
#include "volumes_fixture.h"

namespace {

struct Row {
  const char* board;
  const char* level;
  const char* drives;
  const char* returning;  // pulled, put back, and being brought up
  const char* leaving;    // pulled while it is
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.board << " RAID " << r.level; }

class LastCopy : public voltest::VolumeTest, public testing::WithParamInterface<Row> {
 protected:
  std::string state() {
    std::string v = run("volumes");
    size_t at = v.find(" state ");
    return at == std::string::npos ? v : v.substr(at + 7, v.find(' ', at + 7) - at - 7);
  }
};

TEST_P(LastCopy, AVolumeWithNoGoodCopyLeftIsFailedAtOnce) {
  const Row& r = GetParam();
  zkhost::SimOptions o = zktest::memory_machine(r.board);
  o.machine.drives = 4;
  boot_machine(o);
  ASSERT_EQ(run(std::string("create ") + r.level + " " + r.drives + " 8M").rfind("created U00\n", 0), 0u);
  ASSERT_EQ(run("write 0:0:0:0 0 64 5"), "wrote 64 blocks\n");
  ASSERT_EQ(run(std::string("pull ") + r.returning), "ok\n");
  ASSERT_EQ(run("sleep 5"), "ok\n");
  ASSERT_EQ(state(), "DEGRADED");
  ASSERT_EQ(run(std::string("insert ") + r.returning), "ok\n");
  ASSERT_EQ(run("sleep 2"), "ok\n");
  ASSERT_EQ(run(std::string("pull ") + r.leaving), "ok\n");
  // At once: no firmware time has passed since the pull.
  EXPECT_EQ(state(), "FAILED");
  std::string read = run("check 0:0:0:0 0 64 5");
  EXPECT_NE(read.find("LOGICAL UNIT FAILURE"), std::string::npos) << read;
  ASSERT_EQ(run("sleep 1"), "ok\n");
  EXPECT_EQ(state(), "FAILED");
  read = run("check 0:0:0:0 0 64 5");
  EXPECT_NE(read.find("LOGICAL UNIT FAILURE"), std::string::npos) << read;
  ASSERT_EQ(run("sleep 15"), "ok\n");
  EXPECT_EQ(state(), "FAILED");
}

INSTANTIATE_TEST_SUITE_P(Levels, LastCopy,
                         testing::Values(Row{"ahci", "1", "0,1", "0", "1"}, Row{"sas", "1", "8,9", "8", "9"},
                                         Row{"ahci", "5", "0,1,2", "0", "1"}),
                         [](const testing::TestParamInfo<Row>& i) {
                           return std::string(i.param.board) + "_raid" + i.param.level;
                         });

// The last good copy leaves while a member put back is being rebuilt from
// it, and comes back (put in again, or found at the next start): the unit
// is FAILED meanwhile, and the host's accept brings it back with that
// member still to be rebuilt from the copy that returned, never served as
// current past the point its rebuild had reached. The same for a member
// that left before the last copy and comes back with it.
struct CutRow {
  const char* board;
  const char* level;
  const char* drives;
  const char* cut;    // pulled, written around, and (in_rebuild) put back and being rebuilt
  const char* other;  // copies that leave before the last one ("" none)
  const char* last;   // the last good copy
  bool restart;       // the last copy comes back at the next start
  bool in_rebuild = true;  // else the cut member is away until the last copy returns
  bool bypass = false;     // the host accepts with the bypass command, not accept-media
};
void PrintTo(const CutRow& r, std::ostream* os) {
  *os << r.board << " RAID " << r.level << (r.restart ? " restart" : "") << (r.in_rebuild ? "" : " away")
      << (r.bypass ? " bypass" : "");
}

class CutRebuild : public voltest::VolumeTest, public testing::WithParamInterface<CutRow> {
 protected:
  std::string state() {
    std::string v = run("volumes");
    size_t at = v.find(" state ");
    return at == std::string::npos ? v : v.substr(at + 7, v.find(' ', at + 7) - at - 7);
  }
  zkhost::SimOptions options() {
    zkhost::SimOptions o = zktest::memory_machine(GetParam().board);
    o.machine.drives = std::string(GetParam().level) == "5+1" ? 6 : 4;
    // Drives of their own kind's speed: the rebuild is under way, not
    // done, when the last copy leaves.
    o.machine.drive_speed.reset();
    if (GetParam().restart) o.machine.data_dir = dir_.path();
    return o;
  }
  void pull_and_insert(const std::string& drives, const char* verb) {
    for (size_t at = 0; at < drives.size(); at = drives.find(',', at) + 1) {
      ASSERT_EQ(run(std::string(verb) + " " + drives.substr(at, drives.find(',', at) - at)), "ok\n");
      if (drives.find(',', at) == std::string::npos) break;
    }
  }
  zktest::TempDir dir_{"zknrd-lastcopy"};
};

TEST_P(CutRebuild, TheMemberIsRebuiltFromTheCopyThatReturned) {
  const CutRow& r = GetParam();
  const std::string cut = r.cut, last = r.last;
  std::string leaving = *r.other ? std::string(r.other) + "," + last : last;
  if (!r.in_rebuild) leaving = cut + "," + leaving;
  auto first_life = [&] {
    boot_machine(options());
    ASSERT_EQ(run(std::string("create ") + r.level + " " + r.drives + " 16M").rfind("created U00\n", 0), 0u);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    // Every zone written, so that the rebuild has every block to copy.
    ASSERT_EQ(run("write 0:0:0:0 0 32768 5"), "wrote 32768 blocks\n");
    ASSERT_EQ(run("pull " + cut), "ok\n");
    ASSERT_EQ(run("sleep 2"), "ok\n");
    ASSERT_EQ(run("write 0:0:0:0 30000 64 6"), "wrote 64 blocks\n");
    ASSERT_EQ(run("latency " + cut + " 100"), "ok\n");
    if (r.in_rebuild) {
      ASSERT_EQ(run("insert " + cut), "ok\n");
      for (int i = 0; i < 30 && state() != "REBUILDING"; ++i) ASSERT_EQ(run("sleep 1"), "ok\n");
      ASSERT_EQ(state(), "REBUILDING");
    }
    if (*r.other) {
      pull_and_insert(r.other, "pull");
      ASSERT_EQ(run("write 0:0:0:0 31000 64 7"), "wrote 64 blocks\n");
    }
    ASSERT_EQ(run("pull " + last), "ok\n");
    ASSERT_EQ(run("sleep 2"), "ok\n");
    ASSERT_EQ(state(), "FAILED");
    if (!r.in_rebuild && r.restart) {
      // Only the member that missed writes comes back at first: the
      // host's accept (sent past the simulator's own check for missing
      // members) cannot make it current.
      ASSERT_EQ(run("insert " + cut), "ok\n");
      ASSERT_EQ(run("sleep 15"), "ok\n");
      ASSERT_EQ(state(), "FAILED");
      EXPECT_FALSE(bmic(0xE0, 0).ok());
      EXPECT_EQ(state(), "FAILED");
    }
  };
  if (r.restart) {
    earlier_run(first_life);
    if (HasFatalFailure()) return;
    boot_machine(options());
  } else {
    first_life();
    if (HasFatalFailure()) return;
    pull_and_insert(leaving, "insert");
    ASSERT_EQ(run("sleep 15"), "ok\n");
  }
  EXPECT_EQ(state(), "FAILED");
  if (r.bypass) {
    ASSERT_TRUE(bmic(0x52, 0).ok());
    ASSERT_EQ(run("ioctl rescan"), "rc 0\n");
  } else {
    ASSERT_EQ(run("accept 0").rfind("accepted U00\n", 0), 0u);
  }
  EXPECT_NE(state(), "OK") << "the member cut in its rebuild is taken as current";
  // Until its rebuild ends the member cannot stand in for the copy.
  ASSERT_EQ(run("latency " + cut + " 0"), "ok\n");
  ASSERT_EQ(run("sleep 60"), "ok\n");
  EXPECT_EQ(state(), "OK");
  ASSERT_EQ(run("fail " + last), "failed D" + std::string(3 - last.size(), '0') + last + "\n");
  EXPECT_EQ(run("check 0:0:0:0 30000 64 6"), "check ok 64 blocks\n");
  if (*r.other) EXPECT_EQ(run("check 0:0:0:0 31000 64 7"), "check ok 64 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 0 64 5"), "check ok 64 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, CutRebuild,
    testing::Values(CutRow{"ahci", "1", "0,1", "0", "", "1", false}, CutRow{"sas", "1", "8,9", "8", "", "9", false},
                    CutRow{"ahci", "1+0", "0,1,2,3", "0", "", "2", false},
                    CutRow{"ahci", "n-way", "0,1,2", "0", "1", "2", false},
                    CutRow{"ahci", "5+1", "0,1,2,3,4,5", "0", "3,1", "4", false},
                    CutRow{"ahci", "5", "0,1,2", "0", "", "1", false}, CutRow{"sas", "4", "8,9,10", "8", "", "9", false},
                    CutRow{"ahci", "1", "0,1", "0", "", "1", true}, CutRow{"sas", "5", "8,9,10", "8", "", "9", true},
                    CutRow{"sas", "1", "8,9", "8", "", "9", false, false},
                    CutRow{"ahci", "5", "0,1,2", "0", "", "1", true, false},
                    CutRow{"ahci", "1", "0,1", "0", "", "1", false, true, true}),
    [](const testing::TestParamInfo<CutRow>& i) {
      std::string level = i.param.level;
      for (char& c : level)
        if (c == '+' || c == '-') c = '_';
      return std::string(i.param.board) + "_raid" + level + (i.param.restart ? "_restart" : "") +
             (i.param.in_rebuild ? "" : "_away") + (i.param.bypass ? "_bypass" : "");
    });

}  // namespace
