// The console's "set" command on a booted machine with a cache module (the
// local NVRAM sits on its I2C bus) and a volume: the keyword table, the
// controller-block fields, the NVRAM bytes as the device holds them after
// the write-back, and the firmware variables.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/console_settings.h"
#include "cli/uart.h"
#include "pal/palmgr.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "support/volume_system.h"

// Types "set" lines at the booted console, compares the replies as text, and then looks for the
// effect by a second route: a firmware global, the bytes of the NVRAM device, or the parameters as
// the host reads them. The fixture boots a machine before each test, and within a test the lines
// build on each other. The order of table rows and of the checks after them therefore matters, as
// a row often prints state that an earlier row left behind.
extern u32 ssd_usage_check_time;

namespace {

using zktest::lines_of;
using zktest::has;

class ConsoleSet : public zktest::SimTest {
 protected:
  // Logging is switched on and the machine fully described before boot. A failed assertion in here
  // keeps the test body from running, so the tests can rely on a booted console.
  void SetUp() override {
    raidstack_sob_logging = 1;
    zkhost::SimOptions o = zktest::volume_machine(3, 64ull << 20, zkplat::Clock::kJump);
    o.machine.cache = true;
    o.machine.cache_memory = 64ull << 20;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // `where` is a decimal offset and a byte count, read from device 7, and the reply is lower-case
  // hex bytes with a line end. Asking the device and not "set" itself shows that a change got past
  // the firmware's own copy.
  std::string nvram(const std::string& where) { return run("nvram 7 " + where); }
};

TEST_F(ConsoleSet, KeywordsAndFixedAnswers) {
  std::vector<std::string> l = lines_of(console("set"));
  // Being listed does not mean being accepted: cache_range is the last of these names, yet the
  // table below expects it to be refused as unrecognized.
  ASSERT_EQ(l.size(), 30u);
  EXPECT_EQ(l[0], "   diags_options");
  EXPECT_EQ(l[10], "   hba_mode");
  EXPECT_EQ(l[29], "   cache_range");

  // Rows run in order and several carry state. The send_cdb counts start at 24 and 24, "r5 7"
  // changes only the first, "r6x 44" keeps that 7, and "reset" restores both. A bare
  // verbose_failure toggles, so the first gives 1 and the second 0, while a number sets the level
  // directly.
  const struct {
    const char* line;
    // Null means the reply is not compared in the loop; the line is still typed, and its text is
    // searched for after the loop.
    const char* said;
  } cases[] = {
      {"set trace_mask", "Unrecognized set parameter, trace_mask\n"},
      {"set temperature 5", "Unrecognized set parameter, temperature\n"},
      {"set storage_blade_temp", "Unrecognized set parameter, storage_blade_temp\n"},
      {"set cache_range", "Unrecognized set parameter, cache_range\n"},
      {"set hba_mod", "Unrecognized set parameter, hba_mod\n"},
      {"set hba_modes on", "Unrecognized set parameter, hba_modes\n"},
      {"set ram_drive", "RAMDRIVE_SUPPORT is not available\n"},
      {"set lf_debug_enabled", "PRG_SAS_PHY_SUPPORT is not available\n"},
      {"set dev_ctl_reg", "   Not implemented\n"},
      {"set tlb_entry 1", "   Not implemented\n"},
      {"set watch_addr 1", ""},
      {"set diags_options 0x10", "   diags_options=0x00000010\n"},
      {"set diags_options 0", "   diags_options=0x00000000\n"},
      {"set send_cdb", "  Usage:  set send_cdb [r5 | r6 | reset] [# of drives]\n        R5 drv count=24\n"
                       "        R6 drv count=24\n"},
      {"set send_cdb r5 7", "  changing sendCDB R5 drive count value\n        R5 drv count=7\n"
                            "        R6 drv count=24\n"},
      {"set send_cdb r6x 44", "  changing sendCDB R6 drive count value\n        R5 drv count=7\n"
                              "        R6 drv count=44\n"},
      {"set send_cdb reset", "  reset SendCDB drv count to default values\n        R5 drv count=24\n"
                             "        R6 drv count=24\n"},
      {"set verbose_failure", "Verbose drive failure logging ON (1)\n"},
      {"set verbose_failure", "Verbose drive failure logging OFF (0)\n"},
      {"set verbose_failure 2", "Verbose drive failure logging ON (2)\n"},
      {"set gas_gauge_timer", "  Usage:  set gas_gauge_timer [# minutes, 0 for default]\n"},
      {"set gas_gauge_timer 0", "Invalid time entered!  Using default value (30 minutes)\n"},
      {"set max_drive_queue_depth", "   max_drive_queue_depth=0 (uses default if set to 0 or 65535)\n"},
      {"set global", nullptr},
      {"set global nosuch 1", "  Unrecognized global variable 'nosuch', use 'show globals' for list\n"},
      {"set phy_enable", "  Usage:  set phy_enable mask=[value]\n  Usage:  set phy_enable phy=[phy] enable=[0/1]\n"},
      {"set phy_enable phy=0", "Enable/Disable state not specified\n"},
      {"set phy_enable enable=1", "No phy number specified\n"},
      {"set phy_enable phy=0 enable=2", "Invalid parameter (2) for enable option\n"},
      {"set phy_enable phy=99 enable=0", nullptr},
      {"set phy_enable phy=0 enable=1", ""},
  };
  for (const auto& c : cases) {
    std::string said = console(c.line);
    if (c.said) {
      EXPECT_EQ(said, c.said) << c.line;
    }
  }
  // Left by the last verbose_failure row, which set 2 after the two toggles.
  EXPECT_EQ(verbose_drive_failure, 2);
  // The timer counts 6000 to the minute: the refused 0 fell back to 30 minutes, 30 * 6000 =
  // 180000, and the 2 minutes set next give 12000.
  EXPECT_EQ(ssd_usage_check_time, 180000u);
  console("set gas_gauge_timer 2");
  EXPECT_EQ(ssd_usage_check_time, 12000u);
  EXPECT_TRUE(has(console("set global"), "  List of available global variable names: \n\t\t"));
  EXPECT_TRUE(has(console("set phy_enable phy=99 enable=0"), "Phy number is invalid! (must be 0-"));
  // The adapter does not finish the change: the map stays as it was.
  const u8 map = PALRoot[0].phy_enable;
  // The printed map has one bit for each phy asked for, so phy 0 shows as 0x00000001. The failed
  // call must leave the saved map alone, which is why it was copied beforehand.
  std::string said = console("set phy_enable phy=0 enable=0");
  EXPECT_TRUE(has(said, "Turning OFF phy map 0x00000001\n")) << said;
  EXPECT_TRUE(has(said, "call failed (rtn=0x1).  Aborting change request.\n")) << said;
  EXPECT_EQ(PALRoot[0].phy_enable, map);
}

TEST_F(ConsoleSet, ModesAndBootIdsAreWrittenBackToTheLocalNvram) {
  std::string said = console("set hba_mode maybe");
  std::vector<std::string> l = lines_of(said);
  ASSERT_EQ(l.size(), 3u) << said;
  // Only the start and end of this line are compared; what stands between the parentheses is left
  // open.
  EXPECT_TRUE(l[0].starts_with("cli/cli_set(")) << l[0];
  EXPECT_TRUE(l[0].ends_with("SYNTAX ERROR: USAGE-> set hba_mode [off | on]")) << l[0];
  EXPECT_EQ(l[1], " Dumb HBA mode unchanged.");
  EXPECT_EQ(l[2], " Dumb HBA mode is now OFF.");
  // Without a value: the syntax line and the state, nothing "unchanged".
  l = lines_of(console("set unmask_mode"));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].ends_with(") SYNTAX ERROR: USAGE-> set unmask_mode [off | on]")) << l[0];
  EXPECT_EQ(l[1], " Unmask Unconfigured Drives mode is now OFF.");

  EXPECT_EQ(console("set hba_mode on"),
            " Dumb HBA mode setting will take effect after a controller reset.\n"
            " Dumb HBA mode is now ON (unconfigured drives also unmasked).\n");
  // hba_mode on sets two bits in this byte, 0x08 for itself and 0x04 for the unmasking it brings
  // along. Turning unmask_mode off then leaves 0x08, and hba_mode off leaves 0x00.
  EXPECT_EQ(nvram("332 1"), "0c\n");
  // The second copy lies 4096 bytes after the first: 332 + 4096 = 4428. The offsets 5324 and 4780
  // further down follow from 1228 and 684 in the same way.
  EXPECT_EQ(nvram("4428 1"), "0c\n");  // the second copy
  // Setting the value already held answers "unchanged" and does not mention a controller reset.
  EXPECT_EQ(console("set hba_mode on"), " Dumb HBA mode unchanged.\n"
                                        " Dumb HBA mode is now ON (unconfigured drives also unmasked).\n");
  EXPECT_EQ(console("set unmask_mode off"),
            " Unmask Unconfigured Drives mode setting will take effect after a controller reset.\n"
            " Unmask Unconfigured Drives mode is now OFF.\n");
  EXPECT_EQ(nvram("332 1"), "08\n");
  EXPECT_EQ(console("show hba_mode"), " Dumb HBA mode is ON.\n");
  EXPECT_EQ(console("set hba_mode off"),
            " Dumb HBA mode setting will take effect after a controller reset.\n Dumb HBA mode is now OFF.\n");
  EXPECT_EQ(nvram("332 1"), "00\n");

  // The plain NVRAM fields, as the device holds them.
  EXPECT_EQ(console("set nvram_flags 0x41"), "   nvram_flags=0x41\n");
  // The same byte that holds the two mode bits, here replaced as a whole.
  EXPECT_EQ(nvram("332 1"), "41\n");
  EXPECT_EQ(console("set more_nvram_flags 0x11223344"), "   more_nvram_flags=0x11223344\n");
  // The dword is stored low byte first, so 0x11223344 reads back as 44 33 22 11.
  EXPECT_EQ(nvram("1228 4"), "44 33 22 11\n");
  EXPECT_EQ(nvram("5324 4"), "44 33 22 11\n");
  EXPECT_EQ(console("set nvram_flags"), "   nvram_flags=0x41\n");

  // These 32 bytes span both boot ids, the primary at 684 and the secondary at 700, so a refused
  // id that touched either one would show.
  const std::string before = nvram("684 32");
  // One digit short, one digit over, split into two words, and the right length with a character
  // that is not hex. The last is reported as "treated as 0" but is still refused as a whole.
  const struct {
    const char* id;
    const char* said;  // before the usage
  } bad_ids[] = {
      {"0123456789abcdef0123456789abcde", ""},
      {"0123456789abcdef0123456789abcdef0", ""},
      {"0123456789abcdef 0123456789abcdef", "(unexpected word '0123456789abcdef')\n"},
      {"0123456789abcdef0123456789abcd0h", "(hex value '0h' treated as 0)\n"},
  };
  for (const auto& bad : bad_ids) {
    std::string line = std::string("set pri_boot_vol_id ") + bad.id;
    EXPECT_EQ(console(line), std::string(bad.said) +
                                 "  Usage:  set pri_boot_vol_id <vol_unique_id>\n"
                                 "         (vol_unique_id must be 32 hex digits, try 'show vol_ids' first)\n")
        << line;
  }
  EXPECT_EQ(nvram("684 32"), before);
  EXPECT_EQ(console("set pri_boot_vol_id 0123456789abcdef0123456789abcdef"),
            " Primary boot LUN unique_ID   = 0123456789ABCDEF0123456789ABCDEF\n");
  EXPECT_EQ(console("set sec_boot_vol_id ffeeddccbbaa99887766554433221100"),
            " Secondary boot LUN unique_ID = FFEEDDCCBBAA99887766554433221100\n");
  // Unlike the dword above, an id is stored in the order its digits are typed, with 01 first.
  EXPECT_EQ(nvram("684 16"), "01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef\n");
  EXPECT_EQ(nvram("4780 16"), "01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef\n");
  EXPECT_EQ(nvram("700 16"), "ff ee dd cc bb aa 99 88 77 66 55 44 33 22 11 00\n");
}

TEST_F(ConsoleSet, ControllerFieldsAndVolumeFlagsAreSaved) {
  // Without a configuration the controller fields say nothing.
  EXPECT_EQ(console("set rebuild_priority 5"), "");
  EXPECT_EQ(console("set bios_flags 0 1"), "");

  zktest::HostVolume volume;
  // Making the volume gives the controller a configuration, without which the rows below would get
  // empty replies. It is volume 0, the only one, so bios_flags refuses both 3 and 64.
  ASSERT_NO_FATAL_FAILURE(volume.make(sim(), "5", "0,1,2", 128, "16M"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");

  // A keyword without a value prints the current setting, so such rows also check what was there
  // before the next row changes it.
  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"set rebuild_priority", "   rebuild_priority=0\n"},
      {"set rebuild_priority 5", "   rebuild_priority=5\n"},
      {"set expand_priority 2", "   expand_priority=2\n"},
      {"set drive_cfg_flags 0", "   drive_cfg_flags=0x00\n"},
      {"set cache_cfg_flags 0x21", "   cache_cfg_flags = 0x21\n"},
      {"set more_cache_cfg_flags", "   more_cache_cfg_flags = 0x00000000\n"},
      {"set more_cache_cfg_flags 0x12345678", "   more_cache_cfg_flags = 0x12345678\n"},
      {"set misc_cfg_flags 0", "   misc_cfg_flags=0x00\n"},
      {"set more_cfg_flags", "   more_cfg_flags=0x00\n"},
      {"set more_cfg_flags 0x102", "   more_cfg_flags=0x102\n"},
      {"set max_drive_queue_depth 16", "   max_drive_queue_depth=16 (uses default if set to 0 or 65535)\n"},
      {"set bios_flags", "  Usage:  set bios_flags <volume_number> <value>\n"},
      {"set bios_flags 64 1", "ALERT:   Invalid volume number, 64\n"},
      {"set bios_flags 3", "ALERT:   Invalid volume number, 3\n"},
      {"set bios_flags 0", "  Volume 0 bios_flags = 0x0\n"},
      {"set bios_flags 0 0x40", "  Volume 0 bios_flags = 0x40\n"},
      {"set global result 5", " result = "},
  };
  for (const auto& c : cases) {
    std::string said = console(c.line);
    if (!c.said) continue;
    // An expected text that ends in a line end must match the whole reply; one without, as for
    // "set global result 5", need only be its start.
    if (std::string(c.said).ends_with("\n")) {
      EXPECT_EQ(said, c.said) << c.line;
    } else {
      EXPECT_TRUE(said.starts_with(c.said)) << c.line << said;
    }
  }
  // The calculator finds the global by name and sees the 5 stored by the last table row.
  EXPECT_TRUE(has(console("calc result + 1"), "5(0x5) + 1(0x1) = 6(0x6)"));

  // The controller's parameters as the host reads them back.
  std::string params = run("params");
  // Both values were set early in the table, so this also shows that the flag rows after them left
  // them alone.
  EXPECT_TRUE(has(params, "rebuild_priority 5\n")) << params;
  EXPECT_TRUE(has(params, "expand_priority 2\n")) << params;
}

}  // namespace
