// The console's "set phy_enable" keeps the first adapter's enabled-phy map
// in 32 bits: phys above 7 that an adapter turns on or off are recorded.
// The adapter here carries out every change at once (neither adapter model
// of the machine does).
#include <string>

#include "cli_fixture.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"

namespace {

using PhyMap = clitest::CliUnitTest;

u32 changes_at_once(u8, PALPhyRequest*, u32 mask, PALRootRecord* root) {
  __atomic_and_fetch(&root->pending_phys, ~mask, __ATOMIC_SEQ_CST);
  return 0;
}

TEST_F(PhyMap, PhysAboveSevenAreKept) {
  PALMGR.PALRootCount = 1;
  PALMGR.num_phys = 16;
  PALMGR.PALRootPtr[0] = &PALRoot[0];
  PALRoot[0].PALAdapterOps.SetAdapterPhy = changes_at_once;
  PALRoot[0].phy_enable = 0xFF;

  EXPECT_EQ(line("set phy_enable mask=0xfff"), "Turning ON phy map 0x00000F00\n");
  EXPECT_EQ(PALRoot[0].phy_enable, 0xFFFu);
  EXPECT_EQ(line("set phy_enable phy=9 enable=0"), "Turning OFF phy map 0x00000200\n");
  EXPECT_EQ(PALRoot[0].phy_enable, 0xDFFu);
  EXPECT_EQ(line("set phy_enable mask=0x00f"), "Turning OFF phy map 0x00000DF0\n");
  EXPECT_EQ(PALRoot[0].phy_enable, 0x00Fu);
}

}  // namespace
