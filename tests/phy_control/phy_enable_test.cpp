// The console's "set phy_enable" on boards whose drives sit directly on the
// drive adapter's phys. Neither adapter layer carries a phy change out, so
// the console's wait for it runs out; what matters is what the request
// leaves behind: the drive on the phy is reset under its volume and comes
// back with its data, and the phy stays marked as changing.
#include <gtest/gtest.h>

#include <string>

#include "machine/machine.h"
#include "pal/palmgr.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "support/volume_system.h"
#include "zkplat/threads.h"

namespace {

using zktest::has;

class PhyEnable : public zktest::SimTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PhyEnable, AFailedTurnOffLeavesTheDriveOnThePhyWorking) {
  zkhost::SimOptions o = zktest::volume_machine(2, 64ull << 20, zkplat::Clock::kJump);
  o.machine.board = GetParam();
  if (o.machine.board == "sas") o.machine.sas.topology.expander = false;
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(boot_commands_done());
  ASSERT_NE(run("create 1 0,1 16M 16").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  ASSERT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
  const std::string digest = run("read 0:0:0:0 0 64");
  ASSERT_TRUE(has(digest, "read 64 blocks digest ")) << digest;
  u8 map;
  {
    zkplat::KernelEntry in;
    map = PALRoot[0].phy_enable;
  }
  ASSERT_TRUE(map & 1);

  std::string said = console("set phy_enable phy=0 enable=0");
  EXPECT_TRUE(has(said, "Turning OFF phy map 0x00000001\n")) << said;
  EXPECT_TRUE(has(said, "PALResetDevice: D000, p0")) << said;
  EXPECT_TRUE(has(said, "ERROR: SetAdapterPhy timed out\n")) << said;
  EXPECT_TRUE(has(said, "PAL_API_WaitForPhyChangesToComplete call failed (rtn=0x1).  Aborting change request.\n"))
      << said;
  {
    zkplat::KernelEntry in;
    EXPECT_EQ(PALRoot[0].phy_enable, map);
    EXPECT_EQ(PALRoot[0].pending_phys, 1u);
  }

  // The member was reset, not lost: the volume keeps both drives, reads the
  // same data and takes writes.
  EXPECT_EQ(run("read 0:0:0:0 0 64"), digest);
  EXPECT_EQ(run("write 0:0:0:0 64 8 9"), "wrote 8 blocks\n");
  ASSERT_EQ(run("skip 30"), "ok\n");
  std::string volumes = run("volumes");
  EXPECT_TRUE(has(volumes, "U00 RAID 1 drives 0,1 blocks 32768 strip 16 state OK ")) << volumes;
  std::string drives = run("drives");
  EXPECT_TRUE(has(drives, "D000 present member ")) << drives;

  // The phy still counts as changing: another request for it is refused at
  // once, whether for that phy alone or in a mask; phys not asked for stay.
  for (const char* line : {"set phy_enable phy=0 enable=0", "set phy_enable mask=0"}) {
    said = console(line);
    EXPECT_TRUE(has(said, "PAL_API_SetAdapterPhy call failed (rtn=0x2).  Aborting change request.\n"))
        << line << "\n" << said;
    EXPECT_FALSE(has(said, "timed out")) << line << "\n" << said;
  }
  {
    zkplat::KernelEntry in;
    EXPECT_EQ(PALRoot[0].phy_enable, map);
  }
  EXPECT_EQ(run("read 0:0:0:0 0 64"), digest);
}

INSTANTIATE_TEST_SUITE_P(Boards, PhyEnable, ::testing::Values("ahci", "sas"));

}  // namespace
