// The SCSI emulation on a booted machine: bring-up prepares it.
#include "scsi/scsi.h"
#include "support/sim_fixture.h"

namespace {

using ScsiBringUp = zktest::SimTest;

TEST_F(ScsiBringUp, BringUpMarksTheAtapiDataOutOpcodes) {
  ASSERT_EQ(boot(), 0);
  EXPECT_EQ(scsi_opcode_is_atapi_data_out(0x2A), 1u);
  EXPECT_EQ(scsi_opcode_is_atapi_data_out(0xE3), 1u);
  EXPECT_EQ(scsi_opcode_is_atapi_data_out(0x28), 0u);
}

}  // namespace
