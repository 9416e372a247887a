// The SAS adapter held in reset, as a user meets it in zknrd-sim: the
// requests to the adapter itself (MPI frames, firmware diagnostic buffers)
// that the controller holds are given up and ended at the removal, and the
// drives put in around the hold are found and judged once the adapter is
// back. Each command runs on a thread of its own and is waited for in
// firmware time, so that one that would wait for good fails the test
// instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/sim_cli.h"
#include "support/sim_fixture.h"

namespace {

class HeldAdapter : public zktest::SimTest {
 protected:
  bool ends_within(const std::function<void()>& f, int firmware_s) {
    return zktest::ends_within(kernel(), f, firmware_s);
  }
  // A command's output, or "(did not end)".
  std::string run_bounded(const std::string& line, int firmware_s = 700) {
    auto said = std::make_shared<std::string>();
    if (!ends_within([this, line, said] { *said = run(line); }, firmware_s)) return "(did not end)";
    return *said;
  }
  // Unloads the module; what it said, or "(did not end)".
  std::string quit_bounded(int firmware_s = 700) {
    auto said = std::make_shared<std::ostringstream>();
    if (!ends_within([this, said] { sim().shutdown(*said); }, firmware_s)) return "(did not end)";
    return said->str();
  }
  static zkhost::SimOptions sas(int drives = 4) {
    zkhost::SimOptions o = zktest::memory_machine("sas");
    o.machine.drives = drives;
    return o;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

// Behind an adapter held in reset, or with the drives' I/O held by hand,
// each request to the adapter is given up after zknrd-sim's wait, with the
// reason in words, and the removal ends every one still held.
struct Hold {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> requests;
  bool ended_at_removal;  // else the removal's release of the hold answers them
};

void PrintTo(const Hold& h, std::ostream* os) { *os << h.name; }

class HeldAdapterRequests : public HeldAdapter, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldAdapterRequests, AreGivenUpAndEndedAtRemoval) {
  const Hold& h = GetParam();
  ASSERT_EQ(boot(sas(2)), 0);
  ASSERT_TRUE(has(run("mpi facts"), "function 0x03 status 0x0000")) << run("mpi facts");
  for (const std::string& line : h.lines) run(line);
  for (const std::string& request : h.requests)
    EXPECT_EQ(run_bounded(request), "error: the controller does not answer\n") << request;
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
  EXPECT_EQ(klog_has("zknrd0: " + std::to_string(h.requests.size()) +
                     " pass-through(s) the controller did not answer ended at removal"),
            h.ended_at_removal);
  EXPECT_FALSE(klog_has("threads did not stop"));
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HeldAdapterRequests,
    ::testing::Values(Hold{"InReset",
                           {"ioc hold-reset on", "ioc restart", "skip 40"},
                           {"mpi facts", "mpi frame 0300000000000000 in 64", "fwdiag query-type 0",
                            "fwdiag register 0 4096 7"},
                           true},
                      Hold{"DriveIoHeld", {"console set global driver_disabled 1"}, {"mpi download 00112233", "fwdiag query 1"}, false}),
    [](const ::testing::TestParamInfo<Hold>& i) { return std::string(i.param.name); });

// A drive put in around the hold (a blank swapped for a member, or for an
// unassigned drive, shortly before the hold or during it) is found once
// the adapter is back, released after the recovery has given up waiting
// for it, and judged as after any insertion: the member's place rebuilds
// from the blank, the unassigned drive is there to be a spare.
struct Swap {
  const char* name;
  std::vector<std::string> lines;
  int drive;
  bool member;
};

void PrintTo(const Swap& w, std::ostream* os) { *os << w.name; }

class DrivesPutInAroundTheHold : public HeldAdapter, public ::testing::WithParamInterface<Swap> {};

TEST_P(DrivesPutInAroundTheHold, AreFoundAndJudgedOnceTheAdapterIsBack) {
  const Swap& w = GetParam();
  ASSERT_EQ(boot(sas(6)), 0);
  ASSERT_TRUE(has(run("create 5 8,9,10 16M"), "created U00")) << run("drives");
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 2000 7"), "wrote 2000 blocks\n");
  const std::string before = run("drives");
  for (const std::string& line : w.lines) EXPECT_EQ(run_bounded(line), "ok\n") << line;
  EXPECT_EQ(run_bounded("ioc hold-reset off"), "ok\n");
  EXPECT_EQ(run_bounded("skip 60"), "ok\n");

  char name[8];
  snprintf(name, sizeof name, "D%03d", w.drive);
  const std::string d = std::string(name) + " present " + (w.member ? "member" : "unassigned");
  const std::string drives = run_bounded("drives");
  EXPECT_TRUE(has(drives, d)) << drives;
  // The blank, not the drive that was there.
  const std::string old_serial = "ZKSAS00" + std::to_string(w.drive - 8) + "D000" + std::to_string(w.drive - 8);
  EXPECT_TRUE(has(before, old_serial)) << before;
  EXPECT_FALSE(has(drives, old_serial)) << drives;
  EXPECT_TRUE(has(run_bounded("volumes"), "state OK")) << run("volumes");
  EXPECT_EQ(run_bounded("check 0:0:0:0 0 2000 7"), "check ok 2000 blocks\n");
  if (!w.member) {
    EXPECT_FALSE(has(run_bounded("spare 0 " + std::to_string(w.drive)), "error")) << run("volumes");
    EXPECT_TRUE(has(run_bounded("volumes"), "spare " + std::string(name))) << run("volumes");
  }
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, DrivesPutInAroundTheHold,
    ::testing::Values(Swap{"MemberBeforeTheHold",
                           {"pull 9", "insert 9 blank", "skip 1", "ioc hold-reset on", "ioc restart", "skip 31"},
                           9,
                           true},
                      Swap{"MemberDuringTheHold",
                           {"ioc hold-reset on", "ioc restart", "pull 9", "insert 9 blank", "skip 31"},
                           9,
                           true},
                      Swap{"UnassignedBeforeTheHold",
                           {"pull 13", "insert 13 blank", "skip 1", "ioc hold-reset on", "ioc restart", "skip 31"},
                           13,
                           false}),
    [](const ::testing::TestParamInfo<Swap>& i) { return std::string(i.param.name); });


// zknrd-sim as a user runs it: each drive on its own adapter phy, the
// volume's write-back cache holding lines when the hold lands, and a member
// swapped for a blank during the hold. As the adapter comes back the
// member's old drive is failed (its removal, the configuration save) while
// the blank already takes its place: the blank is brought up and rebuilt,
// not refused as the failed drive it replaced.
TEST(HeldAdapterCli, CachedMemberSwappedDuringTheHoldOnDirectPhysIsRebuilt) {
  std::string out;
  const int rc = zktest::run_simulator(
      "--board sas --direct --drives 6 --drive-size 64M --cache --memory",
      "create 5 0,1,2 16M\\nsurface delay 0\\ncache volume 0 on\\nwrite 0:0:0:0 0 2000 7\\n"
      "ioc hold-reset on\\nioc restart\\npull 1\\ninsert 1 blank\\nskip 31\\nioc hold-reset off\\nskip 60\\n"
      "volumes\\ndrives\\ncheck 0:0:0:0 0 2000 7\\nquit\\n",
      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("D001 present member model \"ZKS-SAS10K\" serial \"ZKSAS001N0001\""), std::string::npos) << out;
  const size_t listed = out.rfind("U00 RAID 5");
  ASSERT_NE(listed, std::string::npos) << out;
  EXPECT_EQ(out.substr(listed, out.find('\n', listed) - listed).find("state OK") != std::string::npos, true) << out;
  EXPECT_EQ(out.find("INQUIRY FAILED"), std::string::npos) << out;
  EXPECT_NE(out.find("check ok 2000 blocks\nmodule unloaded\n"), std::string::npos) << out;
}


// A host request the adapter holds is timed out by the host, whose error
// handler resets the volume's logical unit: the controller's reset waits
// for the unit's requests, which the adapter still holds when the driver
// is removed. The removal stops every task of the controller, that one
// too, and leaves nothing of the module behind.
struct HeldAtRemoval {
  const char* name;
  const char* options;
  const char* commands;
};

void PrintTo(const HeldAtRemoval& h, std::ostream* os) { *os << h.name; }

class HostRequestHeldAtRemoval : public ::testing::TestWithParam<HeldAtRemoval> {};

TEST_P(HostRequestHeldAtRemoval, LeavesNoTaskBehind) {
  const HeldAtRemoval& h = GetParam();
  std::string out;
  const int rc = zktest::run_simulator(std::string(h.options) + " --drives 4 --drive-size 64M --memory --klog",
                                       std::string(h.commands) +
                                           "ioc hold-reset on\\nioc restart\\nskip 40\\nread 0:0:0:0 4000 8\\nquit\\n",
                                       &out);
  EXPECT_EQ(rc, 3) << out;  // the read failed
  EXPECT_NE(out.find("error: not completed at lba 4000"), std::string::npos) << out;
  EXPECT_EQ(out.find("threads did not stop"), std::string::npos) << out;
  EXPECT_NE(out.find("\nmodule unloaded\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, HostRequestHeldAtRemoval,
    ::testing::Values(HeldAtRemoval{"Sas", "--board sas", "create 5 8,9,10 16M\\nsurface delay 0\\n"},
                      HeldAtRemoval{"SasCached", "--board sas --cache",
                                    "create 5 8,9,10 16M\\nsurface delay 0\\ncache volume 0 on\\n"
                                    "write 0:0:0:0 0 100 3\\n"},
                      HeldAtRemoval{"BladeMirror", "--board sas-blade --cache --phy-enable 0xff",
                                    "create 1 8,9 16M\\nsurface delay 0\\n"}),
    [](const ::testing::TestParamInfo<HeldAtRemoval>& i) { return std::string(i.param.name); });

}  // namespace
