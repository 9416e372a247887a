// A drive that does not answer one of its identification commands at boot:
// the command times out, the drive is reset and answers again, and
// discovery keeps it (the failed command is sent again like any other
// failure a retry can mend).
#include <gtest/gtest.h>

#include <memory>

#include "ahci/ahci_controller.h"
#include "core/drive_params.h"
#include "support/sim_fixture.h"

namespace {

class BootTimeout : public zktest::SimTest {};

TEST_F(BootTimeout, ADriveThatMissesABootCommandOnceIsKeptAfterItsReset) {
  struct Case {
    const char* name;
    uint8_t ata_command;
  } cases[] = {
      {"test unit ready (CHECK POWER MODE)", 0xE5},
      {"inquiry (IDENTIFY DEVICE)", 0xEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zkhost::SimOptions o = zktest::memory_machine("ahci");
    o.machine.drives = 3;
    o.machine.drive_size = 48ull << 20;
    sim_ = std::make_unique<zkhost::Simulator>(o);
    sim().machine().ahci()->hang_on_command(1, c.ata_command);
    ASSERT_EQ(sim().boot(), 0);
    ASSERT_TRUE(boot_commands_done());
    EXPECT_GT(sim().machine().ahci()->status(1).comresets, 0) << "the drive was never reset";
    EXPECT_TRUE(drive_present(1)) << "the drive was taken as gone";
    std::string said = run("create 5 0,1,2 8M 64");
    EXPECT_NE(said.find("created U"), std::string::npos) << said;
    sim_.reset();
  }
}

}  // namespace
