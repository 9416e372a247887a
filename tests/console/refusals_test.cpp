// Console lines that must not act: a number that cannot be read or is wider
// than its field, a handle or range a device does not have, a value the
// firmware would follow as an address, a command that would wait for ever,
// and commands that wait, forced into timer context. Each line of the table
// is refused with its own text, and the machine (its volume and drives, the
// local NVRAM, the settings and counters the console writes) is as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cache/cache.h"
#include "cli/cli.h"
#include "cli/console_settings.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_api.h"
#include "monitor/req_log.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/drive_queue.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "support/volume_system.h"
#include "tasks/io_path.h"
#include "zkplat/threads.h"

extern u32 ssd_usage_check_time;

namespace {

using zktest::has;

class ConsoleRefusals : public zktest::SimTest {
 protected:
  void SetUp() override {
    raidstack_sob_logging = 1;
    zkhost::SimOptions o = zktest::volume_machine(3, 64ull << 20, zkplat::Clock::kJump);
    o.machine.cache = true;
    o.machine.cache_memory = 64ull << 20;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    volume_.make(sim(), "5", "0,1,2", 16, "16M");
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
    ASSERT_TRUE(has(console("log lreq 10"), "Logging next 10 host requests"));
  }

  // What the lines of the table could change, as one text.
  std::string state() {
    std::string s = run("volumes") + run("drives") + run("read 0:0:0:0 0 64");
    zkplat::KernelEntry in;
    char text[512];
    const ris_controller& c = global_ris->ctlr;
    const logical_data* ld = get_logical_data(0);
    std::snprintf(text, sizeof text,
                  "gauge %u verbose %u cdb %u/%u diags %x ctlr %u %u %x %x %x %x %x unit %x %x notify %p "
                  "disabled %u result %llx leds %x depth %u phys %x/%x lreq %u uart %u predict %u %u %u\n",
                  ssd_usage_check_time, verbose_drive_failure, cli_send_cdb_drv_r5_count, cli_send_cdb_drv_r6_count,
                  IoPathVars.diags_options, c.rp, c.xp, c.drive_cfg_flags, c.cache_cfg_flags, c.mccf, c.mscf, c.mocf,
                  ld->bios_flags, ld->more_unit_flags, static_cast<void*>(event_notify_request),
                  IoPathVars.driver_disabled, static_cast<unsigned long long>(cli_calc_result), leds_save,
                  max_drive_queue_depth, PALRoot[0].phy_enable, PALRoot[0].pending_phys, lrequest_log_size,
                  uart_delay, drive_record(0)->predictive_failure_detected,
                  drive_record(1)->predictive_failure_detected, drive_record(2)->predictive_failure_detected);
    s += text;
    s.append(reinterpret_cast<const char*>(local_nvram_contents), LOCAL_NVRAM_SIZE);
    return s;
  }

  zktest::HostVolume volume_;
};

TEST_F(ConsoleRefusals, EveryBadLineIsRefusedAndChangesNothing) {
  const std::string sorry = "   Sorry that CLI command is disallowed in lock-up & ISR context\n";
  const std::string phy_usage = "  Usage:  set phy_enable mask=[value]\n  Usage:  set phy_enable phy=[phy] enable=[0/1]\n";
  const struct {
    const char* line;
    std::string said;  // the whole reply
  } cases[] = {
      // Numbers that cannot be read.
      {"test mark_ure 1 zz", "(hex value 'zz' treated as 0)\nsyntax - test mark_ure (drive) (block)\n"},
      {"test start_rpi false", "(hex value 'false' treated as 0)\n  Usage:  test start_rpi <unit>\n"},
      {"set phy_enable mask=zz", "(invalid numeric value 'zz' treated as 0)\n" + phy_usage},
      {"set phy_enable phy=zz enable=0", "(invalid numeric value 'zz' treated as 0)\n" + phy_usage},
      {"services disable -1", "(invalid numeric value '-1' treated as 0)\nUnsupported service index -1\n"},
      {"set pri_boot_vol_id zz23456789abcdef0123456789abcdef",
       "(hex value 'zz' treated as 0)\n  Usage:  set pri_boot_vol_id <vol_unique_id>\n"
       "         (vol_unique_id must be 32 hex digits, try 'show vol_ids' first)\n"},
      {"set more_cfg_flags zz", "(invalid numeric value 'zz' treated as 0)\n  Usage:  set more_cfg_flags [value]\n"},
      {"set bios_flags 0 zz", "(invalid numeric value 'zz' treated as 0)\n  Usage:  set bios_flags <volume_number> <value>\n"},
      {"set verbose_failure zz", "(invalid numeric value 'zz' treated as 0)\n  Usage:  set verbose_failure [value]\n"},
      {"set diags_options 1x", "(invalid numeric value '1x' treated as 0)\n  Usage:  set diags_options [value]\n"},
      {"test fail_drive zz", "(invalid numeric value 'zz' treated as 0)\n   Usage:  test fail_drive <drive number> <reason code>\n"},
      {"test fail_drive 1 zz", "(invalid numeric value 'zz' treated as 0)\n   Usage:  test fail_drive <drive number> <reason code>\n"},
      {"test set_predict_fail_drive zz",
       "(invalid numeric value 'zz' treated as 0)\n   Usage:  test set_predict_fail_drive <drive number>\n"},
      {"test reset drive=zz",
       "(invalid numeric value 'zz' treated as 0)\n"
       "   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>\n"},
      {"test raid_offload 0 zz", "(invalid numeric value 'zz' treated as 0)\n"},
      {"calc zz + 1", "(invalid numeric value 'zz' treated as 0)\n"
                      "   Usage:  calc <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%,d*,d/)> <integer2>\n"},
      {"hal leds zz", "(invalid numeric value 'zz' treated as 0)\n   Usage:  hal leds bitmap\n"},
      {"log lreq zz", "(invalid numeric value 'zz' treated as 0)\n"
                      "   Usage:  log lreq <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n"},
      {"log lreq 20 wrap:max_lat=zz", "(invalid numeric value 'zz' treated as 0)\n"
                                      "   Usage:  log lreq <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n"},
      {"uart delay zz", "(invalid numeric value 'zz' treated as 0)\n   uart delay=0\n"},
      {"bmic 0xzz", "(hex value '0xzz' treated as 0)\n   Unknown bmic command 0xzz\n"},
      // Numbers wider than their field.
      {"set gas_gauge_timer 0xffffffff", "(value '0xffffffff' too large for its field, at most 0xAEC33)\n"
                                         "  Usage:  set gas_gauge_timer [# minutes, 0 for default]\n"},
      {"set rebuild_priority 0x100", "(value '0x100' too large for its field, at most 0xFF)\n"
                                     "  Usage:  set rebuild_priority [value]\n"},
      {"set nvram_flags 0x1ff", "(value '0x1ff' too large for its field, at most 0xFF)\n"
                                "  Usage:  set nvram_flags [value]\n"},
      {"set max_drive_queue_depth 0x10000", "(value '0x10000' too large for its field, at most 0xFFFF)\n"
                                            "  Usage:  set max_drive_queue_depth [value]\n"},
      {"set global driver_disabled 0x100", "(value '0x100' too large for its field, at most 0xFF)\n"
                                           "  Usage:  set global <variable_name> [value]\n"},
      {"set send_cdb r5 300", "(value '300' too large for its field, at most 0xFF)\n"
                              "  Usage:  set send_cdb [r5 | r6 | reset] [# of drives]\n        R5 drv count=24\n"
                              "        R6 drv count=24\n"},
      {"set phy_enable mask=0x10000", "(value '0x10000' too large for its field, at most 0xFFFF)\n" + phy_usage},
      {"test read_phys_block 65536 0 8", "(value '65536' too large for its field, at most 0xFFFF)\n"
                                         "   Usage:  test read_phys_block <physical_drive> <physical_block> "
                                         "[bytes_to_print]\n"},
      {"show dev_path_detail 4294967297",
       "(value '4294967297' too large for its field, at most 0xFFFFFFFF)\nUsage:  show dev_path_detail [device #]\n"
       "Note: use at your own risk in ISR context!  The current implementation is recursive!!\n"},
      // What a device does not have.
      {"test mark_ure 1 4294967296",
       "block 0x4294967296 is past the end of D001 (0x20000 blocks)\nsyntax - test mark_ure (drive) (block)\n"},
      {"hal gpio write 0 1", "   Invalid device handle!\n"},
      {"hal gpio read 0", "   Invalid device handle!\n"},
      {"hal i2c write 7 8192 1", "   Error! (0x0)\n"},
      {"hal i2c read 7 8190 16", "   Error! (0x0)\n"},
      {"hal i2c read 7 0xffffffff 2", "   Error! (0x0)\n"},
      {"vc_test readh 11 0 8380000", "   Invalid offset/length! (offset + length at most 256)\n"},
      {"vc_test writeh 11 250 16 1", "   Invalid offset/length! (offset + length at most 256)\n"},
      // An address the firmware would follow; a wait for an event.
      {"set global event_notify_request 0xffffffffffffffff",
       "  Global variable 'event_notify_request' holds an address and cannot be set\n"},
      {"bmic_hex 0xd0", "   bmic_hex command 0xd0 waits for a controller event and is not run from the console\n"},
      // Commands that wait, forced into timer context.
      {"!test mark_ure 0 0", sorry},
      {"!test clear_predict_fail_drive 1", sorry},
  };
  const std::string before = state();
  for (const auto& c : cases) {
    EXPECT_EQ(console(c.line), c.said) << c.line;
    EXPECT_EQ(state(), before) << c.line;
  }
}

}  // namespace
