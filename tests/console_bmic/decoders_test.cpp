// The console's "bmic" answers printed field by field for every command
// that has a field table: the controller parameters (read, changed and
// read again), the cache status, a drive's monitoring record and error
// log, and the statistics record in each layout its reader asks for.
#include <cstdio>
#include <string>
#include <vector>

#include "bmic/bmic.h"
#include "cli/cli_bmic.h"
#include "support/sim_fixture.h"

namespace {

class BmicDecoders : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.drive_size = 128ull << 20;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    ASSERT_NE(run("create 5 0,1,2 64M").find("created U00"), std::string::npos);
    run("surface delay 0");
  }
  // A field line as the console prints a number of `digits` hex digits.
  static std::string number(const std::string& name, unsigned long long v, int digits) {
    char text[160];
    const int pad = digits == 2 ? 7 : digits == 4 ? 5 : 1;
    snprintf(text, sizeof text, "  %-33s= 0x%0*llX%*s= %llu\n", name.c_str(), digits, v, pad, "", v);
    return text;
  }
};

// Every supported command of the console's table has its field table: no
// answer of theirs is left to a hexadecimal dump.
TEST(BmicDecoderTable, EverySupportedCommandHasItsFields) {
  for (const cli_bmic_row& r : cli_bmic_info) {
    if (!bmic_command_supported(r.command)) continue;
    EXPECT_NE(r.fields, nullptr) << std::hex << r.command;
  }
  // The reserved code of the table has no handler and no buffer: refused.
  EXPECT_FALSE(bmic_command_supported(0xF0));
}

TEST_F(BmicDecoders, AnswersPrintFieldByField) {
  ASSERT_NE(run("write 0:0:0:0 0 8 1").find("wrote 8 blocks"), std::string::npos);
  ASSERT_EQ(console("bmic pms_start").find("FAILED"), std::string::npos);
  ASSERT_NE(run("write 0:0:0:0 0 8 1").find("wrote 8 blocks"), std::string::npos);

  const struct {
    const char* line;
    std::vector<std::string> shown;
  } cases[] = {
      {"bmic sense_ctlr_params",
       {number("command_limit", 50, 4), number("buffer_length", 204, 2), number("rebuild_priority", 0, 2)}},
      {"bmic sense_cache",
       {number("buffer_length", 280, 8), number("map_units", 64, 4), number("installed_batteries (bitmap)", 1, 4),
        number("battery_count", 1, 4), number("cache_support_flags", 0x1C, 2)}},
      // Drive 0's record (function 2, area B) and its error log.
      {"bmic mon_perf block=0x200",
       {"  serial_number                    = \"ZKSIMDRV0000        \"\n", number("reallocated_sects", 0xFFFFFFFF, 8)}},
      {"bmic drv_errlog",
       {"  header:\n" + std::string("  ") + number("entry_size", 20, 2) + "  " + number("entry_count", 64, 2)}},
      // The statistics in the layout each reader asked for: the short one by
      // default, the current one (option 0x04), the whole record (0x0C).
      {"bmic pms_read",
       {number("structure_version", 105, 8), number("offset_to_physical_data", 4184, 8),
        "  VolumeData index 0x0 (0):\n" + std::string("  ") + number("VOL_logical_writes", 1, 8),
        "  PhysicalDriveData index 0x0 (0):\n"}},
      {"bmic pms_read block=0x400",
       {number("structure_version", 109, 8), number("record_sizes", 0x00340060, 8),
        "  VolumeData index 0x0 (0):\n" + std::string("  ") + number("VOL_logical_writes", 1, 8)}},
      {"bmic pms_read block=0xC00",
       {number("structure_version", 110, 8), number("record_sizes", 0x00340140, 8),
        "    VOL_write_reqs_by_size     [  3] = 0x00000001 = 1\n"}},
  };
  for (const auto& c : cases) {
    std::string out = console(c.line);
    EXPECT_EQ(out.find("Data buffer"), std::string::npos) << c.line << "\n" << out;
    for (const std::string& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << c.line << "\n" << s << out;
  }

  // A change by name reads the parameters, changes the one field and
  // writes them back; the next read shows it.
  std::string set = console("bmic set_ctlr_params rebuild_priority=1");
  EXPECT_NE(set.find("   Command=0x63 opcode=0x27 U64 block=0x0 count=0x0 status=0x00\n"), std::string::npos) << set;
  std::string after = console("bmic sense_ctlr_params");
  EXPECT_NE(after.find(number("rebuild_priority", 1, 2)), std::string::npos) << after;
  EXPECT_NE(after.find(number("command_limit", 50, 4)), std::string::npos) << after;

  EXPECT_EQ(console("bmic 0xF0"), "   Unknown bmic command 0xf0\n");
}

}  // namespace
