// On a SAS board every command names a drive as `drives` lists it (the
// controller's number, D008 for the expander's first bay), listings show
// both that number and the bay, a number no drive has is refused, and a
// blank drive takes a pulled member's place and is rebuilt.
#include <gtest/gtest.h>

#include <string>

#include "support/eventually.h"
#include "support/sim_fixture.h"

namespace {

class SasNames : public zktest::SimTest {
 protected:
  bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
};

TEST_F(SasNames, ARaid5IsMadeAMemberPulledAndABlankRebuiltByTheNamesDrivesShows) {
  zkhost::SimOptions o = zktest::memory_machine("sas");
  o.machine.drives = 4;
  ASSERT_EQ(boot(o), 0);
  std::string drives = run("drives");
  EXPECT_TRUE(has(drives, "D009 present unassigned model \"ZKS-SAS10K\" serial \"ZKSAS001D0001\"")) << drives;
  EXPECT_TRUE(has(drives, " in bay 1\n")) << drives;
  EXPECT_TRUE(has(run("machine"), "bay 1 drive D009\n"));
  // Numbers no drive has are refused by every kind of command: the
  // controller's own commands name the drive; those it would take without
  // a word are refused before they are sent.
  EXPECT_TRUE(has(run("create 5 0,1,2 16M"), "(D000)")) << run("create 5 0,1,2 16M");
  struct Refusal {
    const char* command;
    const char* said;
  };
  const Refusal refusals[] = {
      {"erase drive 1", "error: no drive D001 "},
      {"blink 1 10", "error: no drive D001 "},
      {"inject 1 100 8 read", "error: no drive D001: "},
      {"pull 4", "error: no drive D004: "},
      {"hang 13", "error: no drive D013 in place: bay 5 is empty"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(run(r.command).rfind(r.said, 0), 0u) << r.command << ": " << run(r.command);

  ASSERT_TRUE(has(run("create 5 8,9,10 16M"), "created U00"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  ASSERT_EQ(run("write 0:0:0:0 0 256 4"), "wrote 256 blocks\n");
  ASSERT_EQ(run("pull 9"), "ok\n");
  ASSERT_EQ(run("insert 9 blank"), "ok\n");
  ASSERT_TRUE(zktest::eventually(sim().kernel(), [&] { return has(run("volumes"), "state OK"); }, 120'000))
      << run("volumes");
  drives = run("drives");
  EXPECT_TRUE(has(drives, "D009 present member model \"ZKS-SAS10K\" serial \"ZKSAS001N0001\"")) << drives;
  // The blank is the size of the drive it replaced.
  EXPECT_TRUE(has(run("machine"), "bay 1 sas address")) << run("machine");
  EXPECT_TRUE(has(run("machine"), "blocks 131072 sector 512 faults 0 serial ZKSAS001N0001")) << run("machine");
  EXPECT_EQ(run("check 0:0:0:0 0 256 4"), "check ok 256 blocks\n");
  // Saving every drive's monitor data needs no drive named, though the
  // board has no drive 0.
  EXPECT_EQ(run("mp save"), "ok\n");
  // Faults by the same name reach the new drive.
  EXPECT_EQ(run("latency 9 5"), "ok\n");
  EXPECT_EQ(run("inject 9 100 1 read"), "ok\n");
  EXPECT_TRUE(has(run("machine"), "faults 1 serial ZKSAS001N0001")) << run("machine");
}

}  // namespace
