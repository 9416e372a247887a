// The two BMIC CDB forms carry data one way each: the read form (0x26) only
// brings data back to the host, the write form (0x27) only takes it to the
// controller. A command whose data go the other way is refused as invalid
// before it acts, whichever route it takes (the command table, or the
// volume read and write rows); commands without data, and those whose data
// go both ways, take either form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "management_client.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "bmic/bmic_cdb.h"

namespace cdb_forms {

using zktest::has;
using zktest::Bytes;

using zktest::bmic_cdb;
using zktest::hex;

class CdbForms : public zktest::SimTest {
 protected:
  std::string said(const std::string& line) {
    std::string text;
    auto lines = zkhost::firmware_lines_during(sim(), [&] { text = run(line); });
    for (const std::string& l : lines) text += "firmware: " + l + "\n";
    return text;
  }
  // What any of the commands below could change: the configuration (its
  // drives' states too), the parameters, the cache, the LEDs, U00's first
  // blocks, the surface analysis, the debug options and the monitoring
  // delay.
  std::string state() {
    std::string s = run("volumes") + run("params") + run("cache") + run("blink") + run("read 0:0:0:0 0 8");
    for (auto [command, length] : {std::pair<uint8_t, size_t>{0x50, 372}, {0x70, 3618}, {0xF5, 512}, {0x72, 64}}) {
      zkhost::BmicResult r = zkhost::bmic_command(sim(), {command, 0, 0, 0, {}, length});
      EXPECT_TRUE(r.ok()) << int(command);
      s += "sense " + std::to_string(command) + " " + hex(r.data) + "\n";
    }
    return s;
  }
};

TEST_F(CdbForms, DataTheFormCannotCarryIsRefusedBeforeTheCommandActs) {
  ASSERT_EQ(boot(zktest::memory_machine("ahci", true)), 0);
  ASSERT_TRUE(boot_commands_done());
  ASSERT_TRUE(has(run("create 1 0,1 32M"), "created U00"));
  run("surface delay 0");
  ASSERT_TRUE(has(run("write 0:0:0:0 0 8 55"), "wrote 8 blocks"));
  const std::string before = state();
  ASSERT_TRUE(has(before, "U00 RAID 1 drives 0,1")) << before;
  ASSERT_TRUE(has(before, "configured no")) << before;

  const std::string passthru = "passthru 0000000000000000 ";
  const struct {
    uint8_t command;
    size_t length;
  } takes_data[] = {
      // The host's receive buffer holds zeros: taken at their word, a
      // configuration with no volumes, parameters of 0, a cache configured
      // with defaults, drive 0 failed, zeros written to U00, a label of
      // zeros, block 0 of D000 marked unreadable, and the rest answered as
      // done.
      {0xF9, 512}, {0x51, 372}, {0x63, 204}, {0xC0, 24},  {0xF1, 1},   {0x62, 2},   {0xF4, 512},
      {0x16, 512}, {0x1B, 512}, {0x30, 512}, {0x31, 512}, {0x37, 512}, {0x57, 512}, {0x60, 2},
      {0x6A, 512}, {0xA5, 512}, {0xC2, 512}, {0xF3, 512}, {0xFA, 512}, {0xE4, 512},
  };
  for (const auto& r : takes_data) {
    const std::string line = passthru + bmic_cdb(r.command, 0, 0, r.command == 0x30 || r.command == 0x31 ? 1 : r.length,
                                            false) + " in " + std::to_string(r.length);
    const std::string text = said(line);
    EXPECT_TRUE(has(text, "command_status 4 invalid\n")) << line << "\n" << text;
    EXPECT_TRUE(has(text, "takes data from the host")) << line << "\n" << text;
    EXPECT_EQ(state(), before) << line;
  }

  // A command that returns data, sent in the write form: its reply would
  // land in a buffer the host only sends from.
  const struct {
    uint8_t command;
    size_t length;
  } returns_data[] = {{0x50, 372}, {0x64, 204}, {0xC1, 512}, {0x20, 512}, {0x11, 512}};
  for (const auto& r : returns_data) {
    const std::string line =
        passthru + bmic_cdb(r.command, 0, 0, r.command == 0x20 ? 1 : r.length, true) + " out " + hex(Bytes(r.length, 0));
    const std::string text = said(line);
    EXPECT_TRUE(has(text, "command_status 4 invalid\n")) << line << "\n" << text;
    EXPECT_TRUE(has(text, "returns data to the host")) << line << "\n" << text;
  }
  EXPECT_EQ(state(), before);

  // The forms that carry the data still work: the parameters sent in the
  // write form, a sense in the read form, and a command without data in
  // either.
  zkhost::BmicResult params = zkhost::bmic_command(sim(), {0x64, 0, 0, 0, {}, 204});
  ASSERT_TRUE(params.ok());
  ASSERT_EQ(params.data.size(), 204u);
  std::string text = said(passthru + bmic_cdb(0x63, 0, 0, 204, true) + " out " + hex(params.data));
  EXPECT_TRUE(has(text, "command_status 0 success\n")) << text;
  text = said(passthru + bmic_cdb(0x51, 0, 0, 372, true) + " out " + hex(zkhost::bmic_command(sim(), {0x50, 0, 0, 0, {}, 372}).data));
  EXPECT_TRUE(has(text, "command_status 0 success\n")) << text;
  EXPECT_TRUE(has(said(passthru + bmic_cdb(0x93, 0, 0, 0, true)), "command_status 0 success\n"));
  EXPECT_TRUE(has(said(passthru + bmic_cdb(0x93, 0, 0, 0, false)), "command_status 0 success\n"));
  EXPECT_TRUE(has(run("volumes"), "U00 RAID 1 drives 0,1 blocks 65536 strip 128 state OK"));
  run("params set command_limit 40");
  EXPECT_TRUE(has(run("params"), "command_limit 40\n"));
}

}  // namespace cdb_forms
