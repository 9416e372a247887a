// Controller commands whose buffer from the host has a fixed size, sent by
// a host tool with a shorter buffer: the command is invalid and stores or
// does nothing (the drives' monitor parameters and data, their media, the
// debug options, the controller parameters, the armed fault injection are
// as before, no drive is reset); the whole buffer is taken.
#include <gtest/gtest.h>

#include <string>

#include "ahci/ahci_controller.h"
#include "machine/machine.h"
#include "pal/palapi.h"
#include "sata/sata_drive.h"
#include "support/sim_fixture.h"
#include "support/text.h"

namespace {

using zktest::has;

class ShortBuffers : public zktest::SimTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  std::string state() {
    std::string s = run("mp params 1") + run("mp 1 b") + run("mp 1 a") + run("diags") + run("params");
    for (int port = 0; port < 2; ++port) {
      auto* d = dynamic_cast<zksim::SataDrive*>(sim().machine().sata_device(port));
      s += "unreadable " + std::to_string(d ? d->uncorrectable_count() : 0) + "\n";
      zksim::AhciPortStatus p = sim().machine().ahci()->status(port);
      s += "resets " + std::to_string(p.comresets) + " " + std::to_string(p.st_restarts) + "\n";
    }
    s += "fault injection";
    for (u8 b : fault_injection_buffer) s += " " + std::to_string(b);
    return s + "\n";
  }
};

TEST_F(ShortBuffers, AreRefusedAndStoreNothing) {
  const struct {
    const char* what;
    std::string cdb;   // drive 1 in block byte 3 where the command names one
    std::string data;  // shorter than the command's buffer
  } cases[] = {
      {"parameter control, write (128 bytes)", "270001000001A4000A00", "0102030405060708090a"},
      {"set values, stored area (256 bytes)", "270000000001F3000A00", "0102030405060708090a"},
      {"set values, working area", "270000010001F3000A00", "0102030405060708090a"},
      {"mark bad sector (12 bytes)", "270000000000F9000400", "00000000"},  // would be drive 0, block 0
      {"set diags options (4 bytes)", "270000000000F4000200", "0101"},
      // Controller parameters (204 bytes): validate lists, queue depth 0x20,
      // command limit 5, elevator off, as far as each buffer reaches.
      {"set controller parameters, no buffer", "27000000000063000000", ""},
      {"set controller parameters, 1 byte", "27000000000063000100", "01"},
      {"set controller parameters, 15 bytes", "27000000000063000F00", "000100000000200005000100000077"},
      {"set controller parameters, 203 bytes", "2700000000006300CB00",
       "000100000000200005000100000077" + std::string(2 * 188, '0')},
      {"reset device (4 bytes)", "27000000000094000100", "05"},  // would be D000
      {"inject faults (56 bytes)", "270000000000FA000800", "0010000005000000"},
      {"set drive firmware status (4 bytes)", "27000000000037000200", "0100"},
      {"set factory NVRAM (256 bytes)", "27000000000047000400", "01020304"},
  };
  const std::string before = state();
  for (const auto& c : cases) {
    std::string said = run("passthru 0000000000000000 " + c.cdb + (c.data.empty() ? "" : " out " + c.data));
    EXPECT_TRUE(has(said, "command_status 4 invalid\n")) << c.what << "\n" << said;
    EXPECT_EQ(state(), before) << c.what;
  }

  // The whole buffer is taken: the host's parameter words come back.
  std::string words(256, '0');
  words.replace(0, 4, "8000");  // parameter 0: bit 7 is the host's
  std::string said = run("passthru 0000000000000000 270001000001A4008000 out " + words);
  EXPECT_TRUE(has(said, "command_status 0 success\n")) << said;
  said = run("mp params 1");
  EXPECT_TRUE(has(said, "parameter 0 0x00D4\n")) << said;
}

}  // namespace
