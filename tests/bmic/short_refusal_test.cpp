// Controller commands refused for a short buffer act on nothing first: the
// configuration commands hold no host request off, suspend and resume no
// background work and leave the surface analysis where it was; the
// monitoring delay keeps its value; the pass-through to a backplane memory
// writes nothing it was not sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bkgnd/ddff.h"
#include "machine/machine.h"
#include "management_client.h"
#include "media/medium.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "bmic/bmic_cdb.h"

namespace {

using zktest::has;
using zktest::Bytes;

using zktest::bmic_cdb;
using zktest::hex;

class ShortRefusals : public zktest::SimTest {
 protected:
  std::string send(uint8_t command, uint8_t unit, const Bytes& data, uint32_t block, size_t count) {
    std::string line = "passthru 0000000000000000 " + bmic_cdb(command, unit, block, count, true);
    if (!data.empty()) line += " out " + hex(data);
    std::string said;
    auto lines = zkhost::firmware_lines_during(sim(), [&] { said = run(line); });
    for (const std::string& l : lines) said += "firmware: " + l + "\n";
    return said;
  }
};

// One machine with a mirrored unit whose first surface pass (it
// initialises the unit) is under way, frozen while the host suspends
// background work: a command that acts before it refuses restarts the pass
// (no current unit), which then stays so. Each row starts from a frozen pass
// under way (the host resumes background work until it is, when an earlier
// row stopped it).
TEST_F(ShortRefusals, ConfigurationCommandsRefuseBeforeTheyAct) {
  ASSERT_EQ(boot(), 0);
  ASSERT_TRUE(boot_commands_done());
  // A pass longer than the test: it scans a strip a tick.
  ASSERT_TRUE(has(run("create 1 0,1 32M 16"), "created U00"));
  // The first block of D000's staging area for drive firmware.
  auto staged = [&] {
    zksim::Medium* m = sim().machine().medium_on_port(0);
    Bytes b(512, 0);
    EXPECT_TRUE(m && m->read(m->blocks() - 65536 + DDFF_PLACE, 1, b.data()).ok);
    return hex(b);
  };
  // The surface analysis's current unit and U00's initialisation percent
  // (0xFFFF: none), U00's configuration, the monitoring delay and what D000
  // stages.
  auto state = [&] {
    zkhost::BmicResult s = zkhost::bmic_command(sim(), {0x70, 0, 0, 0, {}, 3618});
    zkhost::BmicResult c = zkhost::bmic_command(sim(), {0x50, 0, 0, 0, {}, 372});
    zkhost::BmicResult m = zkhost::bmic_command(sim(), {0x72, 0, 0, 0, {}, 64});
    EXPECT_TRUE(s.ok() && s.data.size() == 3618 && c.ok() && m.ok() && m.data.size() >= 6);
    if (s.data.size() != 3618 || m.data.size() < 6) return std::string("no status");
    return "current " + std::to_string(s.data[1390] | s.data[1391] << 8) + " percent " + std::to_string(s.data[1392]) +
           " configuration " + hex(c.data) + " monitoring delay " + std::to_string(m.data[4] | m.data[5] << 8) + " staged " + staged();
  };
  auto under_way = [&](const std::string& s) {
    return s.rfind("current 0 percent ", 0) == 0 && s.find(" percent 0 ") == std::string::npos;
  };
  auto frozen_pass = [&] {
    std::string s = state();
    if (under_way(s)) return s;
    EXPECT_TRUE(has(run("background resume"), "resumed"));
    EXPECT_TRUE(zktest::eventually(kernel(), [&] { return under_way(s = state()); })) << s;
    EXPECT_TRUE(has(run("background suspend"), "suspended"));
    return state();
  };
  ASSERT_TRUE(has(run("background suspend"), "suspended"));

  zkhost::BmicResult sensed = zkhost::bmic_command(sim(), {0x50, 0, 0, 0, {}, 372});
  ASSERT_TRUE(sensed.ok());
  const Bytes config = sensed.data;
  ASSERT_EQ(config.size(), 372u);
  auto before_first = [&](size_t n) { return Bytes(config.begin(), config.begin() + long(n)); };
  Bytes split = config;  // split the mirror into U01, as far as it reaches
  split[56] = 0x01;
  split[232] = 1;
  Bytes identity(40, 0);
  for (unsigned i = 0; i < 32; ++i) identity[i] = uint8_t(i);

  const struct {
    const char* what;
    uint8_t command;
    Bytes data;
    const char* why;
    uint32_t block = 0;
    size_t count = 0;  // 0: the data's length
  } rows[] = {
      {"set configuration, one byte short", 0x51, before_first(371),
       "set_cfg: configuration buffer too short (371 bytes of 372)"},
      {"set configuration, to its length field", 0x51, before_first(256),
       "set_cfg: configuration buffer too short (256 bytes of 372)"},
      {"expand, one byte short", 0x54, before_first(371), "set_cfg: configuration buffer too short (371 bytes of 372)"},
      {"split, one byte short", 0x5E, Bytes(split.begin(), split.end() - 1),
       "split_resync: configuration buffer too short (371 bytes of 372)"},
      {"split, to its other unit", 0x5E, Bytes(split.begin(), split.begin() + 234),
       "split_resync: configuration buffer too short (234 bytes of 372)"},
      {"reorder, no buffer", 0x56, {}, "reorder_units: buffer too short (0 bytes of 40)"},
      {"reorder, the 32 numbers alone", 0x56, Bytes(identity.begin(), identity.begin() + 32),
       "reorder_units: buffer too short (32 bytes of 40)"},
      {"reorder, one byte short", 0x56, Bytes(identity.begin(), identity.end() - 1),
       "reorder_units: buffer too short (39 bytes of 40)"},
      // No data asks for the default delay; one byte is neither.
      {"monitoring delay, one byte", 0x62, {5}, "set_mp_delay: buffer too short (1 bytes of 2)"},
      // The I2C pass-through's read of the local memory (device 0, offset
      // 0) sent as a write: what it read would reach nobody (on this board
      // the memory sits behind the cache module, so the read itself fails).
      {"memory read, write form, one byte", 0x46, {0}, "i2c_nvram_passthru: a read sent with the write form"},
      {"memory read, write form, 15 bytes", 0x46, Bytes(15, 0), "i2c_nvram_passthru: a read sent with the write form"},
      // D000's drive firmware, piece 1 of 1: a 512-byte piece with one byte.
      {"drive firmware piece, 1 byte of 512", 0x36, {0xCD},
       "WRITE_DRIVE_FW_UPDATE: the host sent 1 bytes of a 512-byte piece", 0x00010100, 512},
  };
  for (const auto& r : rows) {
    const std::string before = frozen_pass();
    ASSERT_TRUE(under_way(before)) << before;
    std::string said = send(r.command, 0, r.data, r.block, r.count ? r.count : r.data.size());
    EXPECT_TRUE(has(said, "command_status 4 invalid\n")) << r.what << "\n" << said;
    EXPECT_TRUE(has(said, r.why)) << r.what << "\n" << said;
    EXPECT_EQ(state(), before) << r.what;
  }
  // The whole buffer is still taken (and, sent back unchanged, changes no
  // layout).
  std::string said = send(0x51, 0, config, 0, config.size());
  EXPECT_TRUE(has(said, "command_status 0 success\n")) << said;
  EXPECT_TRUE(has(run("volumes"), "U00 RAID 1 drives 0,1"));
}

// The pass-through to a backplane memory (device 4, offset 16): a write
// flag on the read form of the CDB, or a write sent with less than its
// count, writes nothing; a read in the write form reads nothing.
TEST_F(ShortRefusals, BackplaneMemoryWritesNothingItWasNotSent) {
  zkhost::SimOptions o = zktest::memory_machine("ahci", true);
  o.machine.i2c_backplane = true;
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(boot_commands_done());
  const uint32_t write16 = 0x04010010, read16 = 0x04000010;
  const Bytes mark = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  ASSERT_TRUE(zkhost::bmic_command(sim(), {0x46, 0, write16, 0, mark, 0}).ok());
  auto memory = [&] { return zkhost::bmic_command(sim(), {0x46, 0, read16, 0, {}, 8}).data; };
  ASSERT_EQ(memory(), mark);

  const std::string passthru = "passthru 0000000000000000 ";
  const struct {
    const char* what;
    std::string line;
    const char* why;
    uint32_t block = 0;
    size_t count = 0;  // 0: the data's length
  } rows[] = {
      // The read form: the host's buffer only receives, and held zeros.
      {"write flag, read CDB", passthru + bmic_cdb(0x46, 0, write16, 8, false) + " in 8",
       "i2c_nvram_passthru: the host sent 0 bytes to write, not 8"},
      {"4 bytes of 8", passthru + bmic_cdb(0x46, 0, write16, 8, true) + " out 11223344",
       "i2c_nvram_passthru: the host sent 4 bytes to write, not 8"},
      {"1 byte of 8", passthru + bmic_cdb(0x46, 0, write16, 8, true) + " out 11",
       "i2c_nvram_passthru: the host sent 1 bytes to write, not 8"},
      // A read in the write form: the host's buffer only carries data in.
      {"read, write CDB", passthru + bmic_cdb(0x46, 0, read16, 8, true) + " out 0000000000000000",
       "i2c_nvram_passthru: a read sent with the write form of the command returns nothing"},
  };
  for (const auto& r : rows) {
    std::string said;
    auto lines = zkhost::firmware_lines_during(sim(), [&] { said = run(r.line); });
    for (const std::string& l : lines) said += "firmware: " + l + "\n";
    EXPECT_TRUE(has(said, "command_status 4 invalid\n")) << r.what << "\n" << said;
    EXPECT_TRUE(has(said, r.why)) << r.what << "\n" << said;
    EXPECT_EQ(memory(), mark) << r.what;
  }
  // A write with all it names is taken.
  std::string said = run(passthru + bmic_cdb(0x46, 0, write16, 4, true) + " out 11223344");
  EXPECT_TRUE(has(said, "command_status 0 success\n")) << said;
  EXPECT_EQ(memory(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03, 0x04}));
}

}  // namespace
