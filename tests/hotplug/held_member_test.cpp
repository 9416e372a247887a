// A member pulled while the host holds hot-plug events off, run through
// zknrd-sim as a user runs it. A write that should have reached the member
// while it was out completes on the others and leaves the volume degraded;
// the member put back is rebuilt at the resume, in the same life, never
// trusted as it stands. Then the member's partner fails and the volume
// must still serve what the host was last acknowledged. And a drive
// present again shows a failure reason only while it has one.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

// Each text found after the one before it; the first missing one, or "".
std::string missing_in_order(const std::string& out, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& t : texts) {
    size_t found = out.find(t, at);
    if (found == std::string::npos) return t;
    at = found + t.size();
  }
  return "";
}

// The line of `drives` output that begins with the drive, after `from`.
std::string drive_line_after(const std::string& out, size_t from, int drive) {
  char head[8];
  snprintf(head, sizeof head, "D%03d ", drive);
  size_t at = out.find(std::string("\n") + head, from);
  if (at == std::string::npos) return "";
  ++at;
  return out.substr(at, out.find('\n', at) - at);
}

struct HeldCase {
  const char* name;
  const char* options;  // board and drives
  const char* create;   // the volume
  int pulled, partner;  // the member pulled, and the one failed at the end
  int lba, count;       // the write made while the member is out
  bool resume_between;  // the pull's hold ends before the write, and a second hold puts the drive back
  bool message_rescan;  // the host rescans by message before it resumes (which then rescans no more)
  bool blank = false;   // a blank drive goes into the pulled member's place
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldMember : public testing::TestWithParam<HeldCase> {};

// The first write (seed 3) covers blocks 0-1023; the one while the member
// is out (seed 5) overwrites part of it.
TEST_P(HeldMember, ComesBackThroughARebuildAfterAWriteItMissed) {
  const HeldCase& c = GetParam();
  const std::string pulled = std::to_string(c.pulled), partner = std::to_string(c.partner);
  const std::string missed = std::to_string(c.lba) + " " + std::to_string(c.count);
  const std::string rest = std::to_string(c.lba + c.count) + " " + std::to_string(1024 - c.lba - c.count);
  std::string script = std::string(c.create) +
                       " 32M\\nsurface delay 0\\nwrite 0:0:0:0 0 1024 3\\n"
                       "background suspend nohotplug\\npull " + pulled + "\\n";
  if (c.resume_between) script += "background resume\\n";
  script += "write 0:0:0:0 " + missed + " 5\\nvolumes\\n";
  if (c.resume_between) script += "background suspend nohotplug\\n";
  script += "insert " + pulled + (c.blank ? " blank" : "") + "\\nvolumes\\n";
  if (c.message_rescan) script += "message 0000000000000000 0200\\n";
  script += "background resume\\nsleep 30\\nvolumes\\ndrives\\nfail " + partner +
            "\\ncheck 0:0:0:0 " + missed + " 5\\ncheck 0:0:0:0 " + rest + " 3\\nquit\\n";
  std::string out;
  zktest::run_simulator(std::string(c.options) + " --memory --drive-size 64M --klog --script -", script, &out);
  char rebuild[40];
  snprintf(rebuild, sizeof rebuild, "Starting rebuild U00 D%03d", c.pulled);
  // Degraded from the write (or the pull's resume) until the rebuild, both
  // while the drive is out and once it is back but the hold goes on.
  EXPECT_EQ(missing_in_order(out, {"wrote " + std::to_string(c.count) + " blocks", "state DEGRADED",
                                   "state DEGRADED", rebuild, "state OK", "failed D",
                                   "check ok " + std::to_string(c.count) + " blocks",
                                   "check ok " + std::to_string(1024 - c.lba - c.count) + " blocks"}),
            "")
      << out;
  EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
  // Back in the volume with nothing against it.
  std::string line = drive_line_after(out, out.rfind("state OK"), c.pulled);
  EXPECT_NE(line.find("present member"), std::string::npos) << out;
  EXPECT_EQ(line.find("failure"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeldMember,
    testing::Values(HeldCase{"AhciRaid5", "--drives 3", "create 5 0,1,2", 1, 2, 256, 44, false, false},
                    HeldCase{"SasRaid5", "--board sas --drives 3", "create 5 8,9,10", 9, 10, 256, 44, false, false},
                    HeldCase{"AhciRaid1", "--drives 2", "create 1 0,1", 1, 0, 0, 100, false, false},
                    HeldCase{"SasRaid1", "--board sas --drives 2", "create 1 8,9", 9, 8, 0, 100, false, false},
                    // Strips 1 and 3 of these four live on D001 and D003 (D009 and D011).
                    HeldCase{"AhciRaid10", "--drives 4", "create 1+0 0,1,2,3", 1, 3, 128, 100, false, false},
                    HeldCase{"SasRaid10", "--board sas --drives 4", "create 1+0 8,9,10,11", 9, 11, 128, 100, false,
                             false},
                    HeldCase{"AhciPutBackInASecondHold", "--drives 3", "create 5 0,1,2", 1, 2, 256, 44, true, false},
                    HeldCase{"SasPutBackInASecondHold", "--board sas --drives 3", "create 5 8,9,10", 9, 10, 256, 44,
                             true, false},
                    HeldCase{"AhciRescanByMessage", "--drives 3", "create 5 0,1,2", 1, 2, 256, 44, false, true},
                    // The resume does what the held insertion of a blank
                    // would have done: the blank replaces the member (on
                    // SAS the rescan numbers it apart from the member).
                    HeldCase{"SasBlankInItsPlace", "--board sas --drives 4", "create 5 8,9,10", 9, 10, 256, 44, false,
                             false, true}),
    [](const testing::TestParamInfo<HeldCase>& i) { return std::string(i.param.name); });

// A mirror member put back (while hot-plug events are held, or as an
// ordinary insertion) after a write it missed, and its partner failed by
// the host while it is being rebuilt: no whole copy of the missed blocks
// is left, so the volume is FAILED, then and after the stopped rebuild
// ends, and a read of those blocks fails; never the stale copy.
struct PartnerCase {
  const char* name;
  const char* options;  // board and drives
  const char* create;   // the volume
  int pulled, partner;  // the member put back, and its mirror failed during its rebuild
  bool held;            // pulled and put back while hot-plug events are held
  bool blank = false;   // a blank goes into the pulled member's place
};

void PrintTo(const PartnerCase& c, std::ostream* os) { *os << c.name; }

class PartnerFailsDuringTheRebuild : public testing::TestWithParam<PartnerCase> {};

// The missed write (seed 8) ends in the last of the unit's zones, so the
// rebuild skips the zones never written and is under way there when the
// partner fails; slow drives keep it under way.
TEST_P(PartnerFailsDuringTheRebuild, LeavesTheVolumeFailedAndServesNoStaleBlock) {
  const PartnerCase& c = GetParam();
  const std::string pulled = std::to_string(c.pulled);
  std::string script = std::string(c.create) + " 64M\nsurface delay 0\nwrite 0:0:0:0 130000 1000 7\n";
  script += c.held ? "background suspend nohotplug\npull " + pulled + "\nwrite 0:0:0:0 130000 1000 8\ninsert " +
                         pulled + (c.blank ? " blank" : "") + "\nbackground resume\nsleep 3\n"
                   : "pull " + pulled + "\nwrite 0:0:0:0 130000 1000 8\nsleep 12\ninsert " + pulled +
                         (c.blank ? " blank" : "") + "\nsleep 14\n";
  script += "volumes\nfail " + std::to_string(c.partner) + "\nsleep 2\nvolumes\ncheck 0:0:0:0 130000 1000 8\nquit\n";
  std::string out;
  zktest::run_simulator(std::string(c.options) + " --memory --drive-size 128M --drive-speed 2,8 --klog --script -",
                        script, &out);
  char ending[48], failed[24];
  snprintf(ending, sizeof ending, "Ending rebuild U00 D%03d status=0x10", c.pulled);
  snprintf(failed, sizeof failed, "Fail device: D%03d", c.partner);
  EXPECT_EQ(missing_in_order(out, {"wrote 1000 blocks", "state REBUILDING", failed, ending, "state FAILED",
                                   "error: status"}),
            "")
      << out;
  EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
  EXPECT_EQ(out.find("check ok"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PartnerFailsDuringTheRebuild,
    testing::Values(PartnerCase{"AhciRaid1", "--drives 2", "create 1 0,1", 1, 0, true},
                    PartnerCase{"SasRaid1", "--board sas --drives 2", "create 1 8,9", 9, 8, true},
                    PartnerCase{"AhciRaid1Blank", "--drives 2", "create 1 0,1", 1, 0, true, true},
                    // D001's mirror is D003 (D009's, D011).
                    PartnerCase{"AhciRaid10", "--drives 4", "create 1+0 0,1,2,3", 1, 3, true},
                    PartnerCase{"SasRaid10", "--board sas --drives 4", "create 1+0 8,9,10,11", 9, 11, true},
                    PartnerCase{"AhciRaid1Ordinary", "--drives 2", "create 1 0,1", 1, 0, false},
                    PartnerCase{"SasRaid10Ordinary", "--board sas --drives 4", "create 1+0 8,9,10,11", 9, 11,
                                false}),
    [](const testing::TestParamInfo<PartnerCase>& i) { return std::string(i.param.name); });

// The same on file-backed drives, across a restart: the next start finds
// the volume FAILED, rebuilds nothing from the stale copy and serves none
// of it.
TEST(PartnerFailsDuringTheRebuild, TheNextStartKeepsTheVolumeFailed) {
  zktest::TempDir dir("zkpartner");
  const std::string options = "--drives 2 --drive-size 128M --drive-speed 2,8 --data " + dir.path() + " --script -";
  std::string out;
  zktest::run_simulator(options,
                        "create 1 0,1 64M\nsurface delay 0\nwrite 0:0:0:0 130000 1000 7\n"
                        "background suspend nohotplug\npull 1\nwrite 0:0:0:0 130000 1000 8\ninsert 1\n"
                        "background resume\nsleep 3\nvolumes\nfail 0\nsleep 2\nvolumes\nquit\n",
                        &out);
  ASSERT_EQ(missing_in_order(out, {"state REBUILDING", "failed D000", "state FAILED"}), "") << out;
  out.clear();
  zktest::run_simulator(options + " --klog", "sleep 30\nvolumes\ncheck 0:0:0:0 130000 1000 8\nquit\n", &out);
  EXPECT_EQ(missing_in_order(out, {"state FAILED", "error: status"}), "") << out;
  EXPECT_EQ(out.find("Starting rebuild"), std::string::npos) << out;
  EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
}

// The host's hold of hot-plug events ended while the SAS adapter is held
// in reset: the resume's rescan cannot see behind the adapter, so it
// neither judges nor fails the drives it cannot reach; they are judged
// once the adapter is back, and the volume stays as it was.
TEST(HeldAdapter, AResumeWhileTheAdapterIsHeldFailsNoDrive) {
  std::string out;
  zktest::run_simulator("--board sas --drives 4 --memory --drive-size 64M --script -",
                        "create 1 8,9 32M\\nsurface delay 0\\nwrite 0:0:0:0 0 1000 7\\n"
                        "ioc hold-reset on\\nioc restart\\nbackground suspend nohotplug\\nbackground resume\\n"
                        "volumes\\ndrives\\nioc hold-reset off\\nsleep 60\\n"
                        "background suspend nohotplug\\nbackground resume\\nvolumes\\ndrives\\n"
                        "check 0:0:0:0 0 1000 7\\nquit\\n",
                        &out);
  EXPECT_EQ(missing_in_order(out, {"background resumed", "state OK", "D008 present member", "D009 present member",
                                   "background resumed", "state OK", "D008 present member", "D009 present member",
                                   "check ok 1000 blocks"}),
            "")
      << out;
  EXPECT_EQ(out.find("failure"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
}

// A blank put into a member's place while the hold is on, with no write
// meanwhile: the resume makes it the member's replacement, rebuilt in
// that life, as its held insertion would have (the rescan finds it under
// the member's number on AHCI, under a number of its own on SAS).
TEST(HeldPutBack, ABlankInAMembersPlaceReplacesItOnBothBoards) {
  const struct {
    const char* options;
    const char* create;
    int pulled, partner;
  } rows[] = {{"--drives 3", "create 5 0,1,2", 1, 2}, {"--board sas --drives 4", "create 5 8,9,10", 9, 10}};
  for (const auto& c : rows) {
    const std::string pulled = std::to_string(c.pulled);
    std::string out;
    zktest::run_simulator(std::string(c.options) + " --memory --drive-size 64M --klog --script -",
                          std::string(c.create) + " 16M\nsurface delay 0\nwrite 0:0:0:0 0 1024 3\n"
                          "background suspend nohotplug\npull " + pulled + "\ninsert " + pulled +
                          " blank\nbackground resume\nsleep 30\nvolumes\ndrives\nfail " +
                          std::to_string(c.partner) + "\ncheck 0:0:0:0 0 1024 3\nquit\n",
                          &out);
    char rebuild[40];
    snprintf(rebuild, sizeof rebuild, "Starting rebuild U00 D%03d", c.pulled);
    EXPECT_EQ(missing_in_order(out, {rebuild, "background resumed", "state OK", "failed D", "check ok 1024 blocks"}),
              "")
        << c.options << "\n" << out;
    std::string line = drive_line_after(out, out.rfind("state OK"), c.pulled);
    EXPECT_NE(line.find("present member"), std::string::npos) << out;
    EXPECT_EQ(line.find("failure"), std::string::npos) << line;
    // Not left over under a number of its own.
    EXPECT_EQ(out.find("D012 ", out.rfind("state OK")), std::string::npos) << out;
  }
}

// A member the host failed while the hold was on, then pulled and put
// back: the insertion the hold kept back would have brought it back
// through a rebuild, and the resume does.
TEST(HeldPutBack, AMemberTheHostFailedThenPulledAndPutBackIsRebuilt) {
  std::string out;
  zktest::run_simulator("--drives 3 --memory --drive-size 64M --script -",
                        "create 5 0,1,2 16M\\nsurface delay 0\\nwrite 0:0:0:0 0 1024 3\\n"
                        "background suspend nohotplug\\nfail 1\\nwrite 0:0:0:0 256 44 5\\npull 1\\ninsert 1\\n"
                        "background resume\\nsleep 30\\nvolumes\\nfail 2\\ncheck 0:0:0:0 256 44 5\\n"
                        "check 0:0:0:0 300 724 3\\nquit\\n",
                        &out);
  EXPECT_EQ(missing_in_order(out, {"wrote 44 blocks", "background resumed", "state OK", "failed D002",
                                   "check ok 44 blocks", "check ok 724 blocks"}),
            "")
      << out;
}

// The life ends with the member back but the hold still on: the next
// start finds it failed as removed and rebuilds it.
TEST(HeldPutBack, AMemberThatMissedAWriteIsRebuiltAtTheNextStart) {
  zktest::TempDir dir("zkheld");
  const std::string options = "--board sas --drives 3 --drive-size 64M --data " + dir.path() + " --script -";
  std::string out;
  zktest::run_simulator(options,
                        "create 5 8,9,10 16M\\nsurface delay 0\\nwrite 0:0:0:0 0 1024 3\\n"
                        "background suspend nohotplug\\npull 9\\nwrite 0:0:0:0 256 44 5\\ninsert 9\\nquit\\n",
                        &out);
  ASSERT_NE(out.find("wrote 44 blocks"), std::string::npos) << out;
  out.clear();
  zktest::run_simulator(options + " --klog",
                        "sleep 30\\nvolumes\\nfail 10\\ncheck 0:0:0:0 256 44 5\\ncheck 0:0:0:0 300 724 3\\nquit\\n",
                        &out);
  EXPECT_EQ(missing_in_order(out, {"Starting rebuild U00 D009", "state OK", "failed D010", "check ok 44 blocks",
                                   "check ok 724 blocks"}),
            "")
      << out;
}

// A member pulled, stood in for by a spare the host gives, and put back:
// the member is rebuilt and is the member again, and the spare goes back
// to waiting, in this life and at the next start; a healthy member is
// never failed for it. While its insertion is being judged (its commands
// slowed), a listing shows it present with no failure.
struct SpareReturnCase {
  const char* name;
  const char* options;  // board and drives
  const char* create;   // the volume
  int pulled, spare, partner;
  int judged_after;  // seconds after the insertion: present, not yet judged
};

void PrintTo(const SpareReturnCase& c, std::ostream* os) { *os << c.name; }

class MemberBackFromASpare : public testing::TestWithParam<SpareReturnCase> {};

TEST_P(MemberBackFromASpare, IsTheMemberInThisLifeAndTheNext) {
  const SpareReturnCase& c = GetParam();
  zktest::TempDir dir("zkspareback");
  const std::string options =
      std::string(c.options) + " --drive-size 64M --klog --data " + dir.path() + " --script -";
  const std::string pulled = std::to_string(c.pulled), spare = std::to_string(c.spare);
  char member[8], standin[8];
  snprintf(member, sizeof member, "D%03d", c.pulled);
  snprintf(standin, sizeof standin, "D%03d", c.spare);
  std::string out;
  zktest::run_simulator(options,
                        std::string(c.create) + " 32M\nsurface delay 0\nwrite 0:0:0:0 0 64 7\npull " + pulled +
                            "\nwrite 0:0:0:0 64 64 8\nspare 0 " + spare + "\nsleep 30\nlatency " + pulled +
                            " 500\ninsert " + pulled + "\nsleep " + std::to_string(c.judged_after) +
                            "\ndrives\nvolumes\nlatency " + pulled + " 0\nsleep 60\nvolumes\ndrives\nquit\n",
                        &out);
  std::string line = drive_line_after(out, 0, c.pulled);
  EXPECT_NE(line.find("present member"), std::string::npos) << out;
  EXPECT_EQ(line.find("failure"), std::string::npos) << line;
  // Not yet judged: its spare still stands in for it.
  EXPECT_NE(out.find(std::string("spare ") + standin + " for " + member), std::string::npos) << out;
  size_t end = out.find(std::string("Ending rebuild U00 ") + member + " status=0x0");
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_EQ(missing_in_order(out.substr(end), {std::string("state OK spare ") + standin + " id",
                                               std::string(standin) + " present spare"}),
            "")
      << out;
  line = drive_line_after(out, end, c.pulled);
  EXPECT_NE(line.find("present member"), std::string::npos) << out;
  EXPECT_EQ(line.find("failure"), std::string::npos) << line;
  EXPECT_EQ(out.find("reason code 0x37"), std::string::npos) << out;

  out.clear();
  zktest::run_simulator(options,
                        "sleep 60\nvolumes\ndrives\nfail " + std::to_string(c.partner) +
                            "\ncheck 0:0:0:0 0 64 7\ncheck 0:0:0:0 64 64 8\nquit\n",
                        &out);
  // Up to the host's failing of the partner, nothing is rebuilt or failed.
  size_t failed = out.find("Fail device");
  ASSERT_NE(failed, std::string::npos) << out;
  const std::string before = out.substr(0, failed);
  EXPECT_EQ(before.find("Starting rebuild"), std::string::npos) << out;
  EXPECT_EQ(out.find("reason code 0x37"), std::string::npos) << out;
  EXPECT_EQ(missing_in_order(before, {std::string("state OK spare ") + standin + " id",
                                      std::string(member) + " present member",
                                      std::string(standin) + " present spare"}),
            "")
      << out;
  line = drive_line_after(out, 0, c.pulled);
  EXPECT_EQ(line.find("failure"), std::string::npos) << line;
  EXPECT_EQ(missing_in_order(out.substr(failed), {"check ok 64 blocks", "check ok 64 blocks"}), "") << out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MemberBackFromASpare,
    testing::Values(SpareReturnCase{"AhciRaid1", "--drives 4", "create 1 0,1", 1, 2, 0, 15},
                    SpareReturnCase{"AhciRaid5", "--drives 4", "create 5 0,1,2", 1, 3, 0, 15},
                    SpareReturnCase{"SasRaid1", "--board sas --drives 4", "create 1 8,9", 9, 10, 8, 22},
                    SpareReturnCase{"SasRaid5", "--board sas --drives 4", "create 5 8,9,10", 9, 11, 8, 22}),
    [](const testing::TestParamInfo<SpareReturnCase>& i) { return std::string(i.param.name); });

// `drives` names a failure on a present drive only while the drive has
// one: not on a replacement being rebuilt, nor on a drive moved to another
// bay (then, and at the next start), but still on a member the host failed
// that a rescan finds present.
TEST(DriveFailureReason, NoneOnABlankReplacementBeingRebuilt) {
  std::string out;
  zktest::run_simulator("--drives 3 --memory --drive-size 64M --script -",
                        "create 5 0,1,2 8M\\nsurface delay 0\\nwrite 0:0:0:0 0 16384 3\\n"
                        "latency 0 500\\nlatency 2 500\\npull 1\\nsleep 12\\ninsert 1 blank\\nsleep 12\\n"
                        "volumes\\ndrives\\nquit\\n",
                        &out);
  size_t at = out.find("state REBUILDING");
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = drive_line_after(out, at, 1);
  EXPECT_NE(line.find("present member"), std::string::npos) << out;
  EXPECT_EQ(line.find("failure"), std::string::npos) << line;
}

TEST(DriveFailureReason, NoneOnADriveMovedToAnotherBayNorAtTheNextStart) {
  zktest::TempDir dir("zkreason");
  const std::string options = "--board sas --drives 4 --drive-size 64M --data " + dir.path() + " --script -";
  std::string out;
  // A free drive, pulled, goes into the bay of a pulled member.
  zktest::run_simulator(options,
                        "create 5 8,9,10 16M\\nsurface delay 0\\npull 11\\nsleep 12\\npull 9\\nsleep 12\\n"
                        "insert 9 11\\nsleep 12\\ndrives\\nquit\\n",
                        &out);
  std::string line = drive_line_after(out, 0, 11);
  EXPECT_NE(line.find("present unassigned"), std::string::npos) << out;
  EXPECT_NE(line.find("in bay 1"), std::string::npos) << line;
  EXPECT_EQ(line.find("failure"), std::string::npos) << line;
  out.clear();
  zktest::run_simulator(options, "drives\\nquit\\n", &out);
  line = drive_line_after(out, 0, 11);
  EXPECT_NE(line.find("present unassigned"), std::string::npos) << out;
  EXPECT_EQ(line.find("failure"), std::string::npos) << line;
}

// Pulled in one hold (the resume fails it as removed), put back in the
// next.
TEST(DriveFailureReason, NoneOnAFreeDrivePutBackInASecondHold) {
  std::string out;
  zktest::run_simulator("--drives 4 --memory --drive-size 64M --script -",
                        "create 5 0,1,2 16M\\nsurface delay 0\\nbackground suspend nohotplug\\npull 3\\n"
                        "background resume\\nbackground suspend nohotplug\\ninsert 3\\nbackground resume\\n"
                        "drives\\nquit\\n",
                        &out);
  std::string line = drive_line_after(out, 0, 3);
  EXPECT_NE(line.find("present unassigned"), std::string::npos) << out;
  EXPECT_EQ(line.find("failure"), std::string::npos) << line;
}

TEST(DriveFailureReason, KeptOnAMemberStillFailedThatARescanFinds) {
  std::string out;
  zktest::run_simulator("--drives 3 --memory --drive-size 64M --script -",
                        "create 5 0,1,2 16M\\nsurface delay 0\\nbackground suspend nohotplug\\nfail 1\\n"
                        "background resume\\nvolumes\\ndrives\\nquit\\n",
                        &out);
  size_t at = out.find("state DEGRADED");
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = drive_line_after(out, at, 1);
  EXPECT_NE(line.find("present member"), std::string::npos) << out;
  EXPECT_NE(line.find("failure 4 (failed by the host)"), std::string::npos) << line;
}

}  // namespace
