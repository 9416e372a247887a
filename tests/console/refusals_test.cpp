// Console lines that must not act: a number that cannot be read (no digit
// at all among them) or is wider than its field, a word the command does not
// take, a controller command whose target its line did not name, a handle or
// range a device does not have, a value the firmware would follow as an
// address, text in quotes where a number belongs, a command that would
// wait for ever, and commands that wait, forced into timer context. Each
// line of the table is refused with its own text, and the machine (its
// volume and drives, the blocks a mark would hit, the local NVRAM, the
// settings and counters the console writes) is as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache.h"
#include "cli/cli.h"
#include "cli/console_settings.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_api.h"
#include "monitor/req_log.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/drive_queue.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "support/volume_system.h"
#include "sata/sata_drive.h"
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
    s.append(reinterpret_cast<const char*>(fault_injection_buffer), FAULT_INJECTION_BUFFER_SIZE);
    std::snprintf(text, sizeof text, "records %u %u resets %zu scratch %llx logging %u\n", logical_requests_available(),
                  physical_requests_available(), kernel().klog().count("PALResetDevice"),
                  static_cast<unsigned long long>(cli_scratch_variable_0), IoPathVars.lreq_logging);
    s += text;
    // Blocks an unrecoverable-read mark made unreadable on each drive.
    for (int d = 0; d < 3; ++d) s += " bad " + std::to_string(sim().machine().sata_drive(d)->uncorrectable_count());
    return s;
  }

  zktest::HostVolume volume_;
};

TEST_F(ConsoleRefusals, EveryBadLineIsRefusedAndChangesNothing) {
  const std::string sorry = "   Sorry that CLI command is disallowed in lock-up & ISR context\n";
  const std::string zeros(64, '0');
  std::string many_words = "bmic 0xf1 drive=1";
  for (int i = 0; i < 30; ++i) many_words += " unit=0";
  const std::string phy_usage = "  Usage:  set phy_enable mask=[value]\n  Usage:  set phy_enable phy=[phy] enable=[0/1]\n";
  const struct {
    std::string line;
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
      // Numbers with no digit, and one with a word after its h.
      {"test start_rpi 0x", "(hex value '0x' treated as 0)\n  Usage:  test start_rpi <unit>\n"},
      {"test fail_drive h", "(hex value 'h' treated as 0)\n   Usage:  test fail_drive <drive number> <reason code>\n"},
      {"test mark_ure hello 10", "(hex value 'hello' treated as 0)\nsyntax - test mark_ure (drive) (block)\n"},
      {"test mark_ure 0 1h0", "(hex value '1h0' treated as 0)\nsyntax - test mark_ure (drive) (block)\n"},
      {"set more_cfg_flags 0X", "(hex value '0x' treated as 0)\n  Usage:  set more_cfg_flags [value]\n"},
      {"set global scratch0 0x", "(hex value '0x' treated as 0)\n  Usage:  set global <variable_name> [value]\n"},
      {"set bios_flags 0x 0x5", "(hex value '0x' treated as 0)\n  Usage:  set bios_flags <volume_number> <value>\n"},
      {"hal gpio write 1 0x", "(hex value '0x' treated as 0)\n   Usage:  hal gpio show_handles\n"
                              "   Usage:  hal gpio read <handle#>\n   Usage:  hal gpio write <handle#> <value>\n"},
      {"test reset drive=0x", "(hex value '0x' treated as 0)\n"
                              "   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>\n"},
      {"set phy_enable phy= enable=0", "(invalid numeric value '' treated as 0)\n" + phy_usage},
      {"set diags_options H", "(hex value 'h' treated as 0)\n  Usage:  set diags_options [value]\n"},
      // Words the command does not take.
      {"set hba_mode 1 zz", "(unexpected word 'zz')\n  Usage:  set hba_mode [off | on]\n"},
      {"set rebuild_priority 1 zz", "(unexpected word 'zz')\n  Usage:  set rebuild_priority [value]\n"},
      {"set bios_flags 0 1 zz", "(unexpected word 'zz')\n  Usage:  set bios_flags <volume_number> <value>\n"},
      {"set send_cdb r5 5 zz", "(unexpected word 'zz')\n  Usage:  set send_cdb [r5 | r6 | reset] [# of drives]\n"},
      {"set send_cdb r7 5", "(unexpected word 'r7')\n  Usage:  set send_cdb [r5 | r6 | reset] [# of drives]\n"
                            "        R5 drv count=24\n        R6 drv count=24\n"},
      {"set phy_enable mask=0 zz", "(unexpected word 'zz')\n" + phy_usage},
      {"set phy_enable zz=1 enable=0", "(unexpected word 'zz=1')\n" + phy_usage},
      {"test mark_ure 1 2600 junk", "(unexpected word 'junk')\nsyntax - test mark_ure (drive) (block)\n"},
      {"test raid_offload 0 1 junk", "(unexpected word 'junk')\n   Usage:  test raid_offload <unit> <value> [force]\n"},
      {"test set_predict_fail_drive 1 zz", "(unexpected word 'zz')\n   Usage:  test set_predict_fail_drive <drive number>\n"},
      {"test alloc lreq 1 zz", "(unexpected word 'zz')\n   Usage:  test alloc resource_type quantity\n"
                               "   where resource_type is one of:\n    lpram\n    shram\n    xrram\n    lreq\n    preq\n"},
      {"test reset drive=1 zz", "(unexpected word 'zz')\n"
                                "   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>\n"},
      {"test mem_defrag now", "(unexpected word 'now')\n   Usage:  test mem_defrag\n"},
      {"uart delay 5 zz", "(unexpected word 'zz')\nUsage: uart [mute|unmute|toggle|status|delay|counters]\n"},
      {"log lreq 20 junk", "(unexpected word 'junk')\n"
                           "   Usage:  log lreq <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n"},
      {"hal leds 3 zz", "(unexpected word 'zz')\n   Usage:  hal leds bitmap\n"},
      {"calc 1 + 2 zz", "   Usage:  calc <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%,d*,d/)> <integer2>\n"},
      {"mem_dump &result 8 0 zz", "(unexpected word 'zz')\n   Usage:  mem_dump <addr> <len> [next_ptr_offset]\n"
                                  "  (use next_ptr_offset to dump an entire linked list)\n"},
      {"show all zz", "(unexpected word 'zz')\n   Usage:  show all [all] [-excluded_section]...\n"},
      {"show most all -cache zz", "(unexpected word 'zz')\n   Usage:  show most [all] [-excluded_section]...\n"},
      {"host_mem_dump 0x1000 16 grep=ab zz", "(unexpected word 'zz')\n   Usage:  host_mem_dump <addr64> <len> [grep=word]\n"},
      // Controller commands that take their target from their buffer (or
      // CDB), and a length shorter than the command's record (0 too).
      {"bmic 0xf9 pdrive=1 block=2600", "   Command 0xF9 takes its target from its buffer: give drive=<value>\n"},
      {"bmic 0xf9 drive=1 block=2600", "   Command 0xF9 takes its target from its buffer: give pblock=<value>\n"},
      {"bmic 0xf1 pdrive=2", "   Command 0xF1 takes its target from its buffer: give drive=<value>\n"},
      {"bmic 0x94", "   Command 0x94 takes its target from its buffer: give drive=<value>\n"},
      {"bmic_hex 0xf9 drive=1 pblock=0x2600 cdb[8]=4",
       "   Command 0xF9 takes its target from its buffer: a length of 0x4 leaves out pblock\n"},
      {"bmic_hex 0xf9 drive=1 pblock=0x31 cdb[7]=0 cdb[8]=0",
       "   Command 0xF9 takes its target from its buffer: a length of 0x0 leaves out drive\n"},
      {"bmic 0x94 drive=1 cdb[8]=1", "   Command 0x94 takes its target from its buffer: a length of 0x1 leaves out drive\n"},
      // With no buffer FAIL_DRIVE takes its drive from its block.
      {"bmic 0xf1 drive=1 cdb[8]=0",
       "   Command 0xF1 with a length of 0 takes its drive from bits 24-31 of its block: give block=<value>\n"},
      {"bmic 0xf1 drive=1 cdb[7]=0 cdb[8]=0",
       "   Command 0xF1 with a length of 0 takes its drive from bits 24-31 of its block: give block=<value>\n"},
      // Commands that take their drive from their block, the sense run of
      // a read-modify-write (0x37, 0xF3) not sent either.
      {"bmic 0x15", "   Command 0x15 takes its drive from bits 24-31 of its block: give block=<value>\n"},
      {"bmic 0x26", "   Command 0x26 takes its drive from bits 24-31 of its block: give block=<value>\n"},
      {"bmic 0x36 cdb[8]=0", "   Command 0x36 takes its drive from bits 24-31 of its block: give block=<value>\n"},
      {"bmic 0x37", "   Command 0x37 takes its drive from bits 24-31 of its block: give block=<value>\n"},
      {"bmic 0x6c cdb[3]=1 cdb[8]=1", "   Command 0x6C takes its drive from bits 24-31 of its block: give block=<value>\n"},
      {"bmic 0xa4", "   Command 0xA4 takes its drive from bits 24-31 of its block: give block=<value>\n"},
      {"bmic 0xf3", "   Command 0xF3 takes its drive from bits 24-31 of its block: give block=<value>\n"},
      // Writes of a volume's blocks that do not say where.
      {"ciss 0x2a unit=0 count=1", "   Command 0x2A writes at its block: give block=<value>\n"},
      {"ciss write_6 unit=0 count=1", "   Command 0x0A writes at its block: give block=<value>\n"},
      {"ciss 0xaa unit=0 count=1", "   Command 0xAA writes at its block: give block=<value>\n"},
      {"ciss_hex write_16 unit=0 count=1", "   Command 0x8A writes at its block: give block=<value>\n"},
      {"bmic write unit=0 count=1", "   Command 0x30 writes at its block: give block=<value>\n"},
      {"bmic 0x31 unit=0 count=1", "   Command 0x31 writes at its block: give block=<value>\n"},
      // A pass-through that moves more blocks than the console's buffer.
      {"bmic 0x6b cdb[11]=2 cdb[0]=0x2a cdb[7]=0x00 cdb[8]=0x61",
       "   Command 0x6B's CDB moves 0x61 blocks, more than the console's buffer holds (0x60)\n"},
      {"bmic 0x6b cdb[11]=2 cdb[0]=0x08 cdb[4]=0",
       "   Command 0x6B's CDB moves 0x100 blocks, more than the console's buffer holds (0x60)\n"},
      // (Byte 6 holds the command's code unless typed; in a 16-byte CDB
      // byte 11, the device, is a byte of the length.)
      {"bmic 0x6b cdb[11]=2 cdb[0]=0xaa cdb[6]=0 cdb[9]=0x61",
       "   Command 0x6B's CDB moves 0x61 blocks, more than the console's buffer holds (0x60)\n"},
      {"bmic 0x6b cdb[11]=2 cdb[0]=0x88 cdb[12]=1",
       "   Command 0x6B's CDB moves 0x20100 blocks, more than the console's buffer holds (0x60)\n"},
      {"bmic_hex 0xf9 drive=1 pblock=0x31 cdb[7]=0xc0 cdb[8]=1",
       "   CDB length 0xC001 is longer than the console's buffer (0xC000 bytes)\n"},
      {"bmic 0x6b cdb[0]=0x2a cdb[8]=1", "   Command 0x6B takes its target from its CDB: give cdb[11]=<device>\n"},
      // Text (or nothing) typed in quotes where a number belongs.
      {"bmic 0xf1 drive=\"\"", "   Field drive holds a number, not text, in parameter 'drive=\"\"'\n"},
      {"bmic 0xf9 drive=1 pblock=\"\"", "   Field pblock holds a number, not text, in parameter 'pblock=\"\"'\n"},
      {"bmic 0xf9 drive=1 pblock=\"5\"", "   Field pblock holds a number, not text, in parameter 'pblock=\"5\"'\n"},
      {"bmic 0x94 drive=\"\"", "   Field drive holds a number, not text, in parameter 'drive=\"\"'\n"},
      {"ciss 0x2a unit=\"\" block=7 count=1", "   Field unit holds a number, not text, in parameter 'unit=\"\"'\n"},
      {"ciss 0x2a unit=0 block=\"\" count=1", "   Field block holds a number, not text, in parameter 'block=\"\"'\n"},
      {"bmic 0x63 rebuild_priority=\"\"",
       "   Field rebuild_priority holds a number, not text, in parameter 'rebuild_priority=\"\"'\n"},
      {"bmic 0x57 unit=\"\" cdb[1]=0", "   Field unit holds a number, not text, in parameter 'unit=\"\"'\n"},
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
      // A departure (docs/ARCHITECTURE.md, "Departures"): a transfer stays
      // inside the carrier's 256 bytes.
      {"vc_test readh 11 0 8380000", "   Invalid offset/length! (offset + length at most 256)\n"},
      {"vc_test writeh 11 250 16 1", "   Invalid offset/length! (offset + length at most 256)\n"},
      // Values longer than the console keeps would be read from their first
      // 64 characters: block 0, drive 0.
      {"ciss write_10 unit=0 block=" + zeros + "9 count=1",
       "   Value longer than 64 characters in parameter 'block=" + zeros + "9'\n"},
      {"bmic 0xf9 drive=1 pblock=" + zeros + "20",
       "   Value longer than 64 characters in parameter 'pblock=" + zeros + "20'\n"},
      {"bmic 0xf1 drive=0x" + zeros.substr(2) + "1",
       "   Value longer than 64 characters in parameter 'drive=0x" + zeros.substr(2) + "1'\n"},
      // Blocks a mark or read would not reach as typed: past 32 bits where
      // the command carries 32 (the low word would be marked), past the
      // drive's end.
      {"bmic 0xf9 drive=1 pblock=4294967296",
       "   Command 0xF9 carries 32 bits of pblock unless block=0x1000000 is given: 0x100000000 is wider\n"},
      {"bmic 0xf9 drive=1 pblock=0x20000", "   Command 0xF9: block 0x20000 is past the end of D001 (0x20000 blocks)\n"},
      {"bmic 0xf9 drive=1 pblock=0x100000001 block=0x1000000",
       "   Command 0xF9: block 0x100000001 is past the end of D001 (0x20000 blocks)\n"},
      {"test read_phys_block 0 4294967296 8", "  D000 block=0x100000000 is past the end of the drive (0x20000 blocks)\n"},
      // A mapping of blocks the unit does not have; a search word longer
      // than the console keeps; a log filter that cannot be read.
      {"test mapper 0 0x7ff8 0x10", "block 0x7FF8 count 0x10 runs past the end of U00 (0x8000 blocks)\n"},
      {"test mapper 0 0xfffffffffffffff0 0x100",
       "block 0xFFFFFFFFFFFFFFF0 count 0x100 runs past the end of U00 (0x8000 blocks)\n"},
      {"host_mem_dump 0x40000000 128 grep=" + std::string(65, 'a'), "   Search word longer than 64 characters\n"},
      {"show lreq block=zz", "(invalid numeric value 'zz' treated as 0)\n   Usage:  show lreq [block=<number>]\n"},
      // Log counts whose size in bytes wraps: nothing is allocated and the
      // log in place stays.
      {"log dma 0x8000000000000000", "  MEMORY ALLOCATION FAILED\n"},
      {"log dma 0xe38e38e38e38e39", "  MEMORY ALLOCATION FAILED\n"},
      {"log lreq 0xccccccccccccccd", "  MEMORY ALLOCATION FAILED\n"},
      {"log preq 0x400000000000001", "  MEMORY ALLOCATION FAILED\n"},
      {"log malloc 0x800000000000001", "  MEMORY ALLOCATION FAILED\n"},
      // Words past the 32nd would be dropped unread.
      {many_words + " zz", "   More than 32 words in the line; it is not run\n"},
      // An address the firmware would follow; a wait for an event.
      {"set global event_notify_request 0xffffffffffffffff",
       "  Global variable 'event_notify_request' holds an address and cannot be set\n"},
      {"bmic_hex 0xd0", "   bmic_hex command 0xd0 waits for a controller event and is not run from the console\n"},
      // Commands that wait, forced into timer context.
      {"!test mark_ure 0 0", sorry},
      {"!test clear_predict_fail_drive 1", sorry},
      // A departure (docs/ARCHITECTURE.md, "Departures"): a phy change waits
      // for the adapter, so a forced line does not make it.
      {"!set phy_enable phy=1 enable=0", sorry},
  };
  const std::string before = state();
  for (const auto& c : cases) {
    EXPECT_EQ(console(c.line), c.said) << c.line;
    EXPECT_EQ(state(), before) << c.line;
  }
}

// Lines that would act, each number marked by a "#" before it. Every line
// made from one by putting a word with no digit (or one with a word after
// its "h", or an empty text in quotes) in place of one number, or by adding
// a word at its end, is refused with a message and changes nothing.
TEST_F(ConsoleRefusals, LinesWithNoDigitsOrWordsTheyDoNotTakeActOnNothing) {
  const char* const acting[] = {
      "set diags_options #5", "set rebuild_priority #5", "set expand_priority #5", "set drive_cfg_flags #5",
      "set cache_cfg_flags #5", "set more_cache_cfg_flags #5", "set misc_cfg_flags #5", "set more_cfg_flags #5",
      "set nvram_flags #5", "set more_nvram_flags #5", "set hba_mode on", "set unmask_mode on",
      "set pri_boot_vol_id 0123456789abcdef0123456789abcdef", "set bios_flags #0 #5",
      "set max_drive_queue_depth #5", "set global scratch0 #5", "set verbose_failure #5", "set gas_gauge_timer #5",
      "set send_cdb r5 #5", "set send_cdb reset", "set phy_enable mask=#1", "set phy_enable phy=#1 enable=#0",
      "test sleep #1", "test start_rpi #0", "test fail_drive #1 #57",
      "test mark_ure #1 #10", "test set_predict_fail_drive #1", "test clear_predict_fail_drive #1",
      "test reset drive=#1", "test reset drive=#1 interval=#5", "test reset all_drives", "test reset stop",
      "test raid_offload #0 #1", "test raid_offload #0 #1 force", "test alloc lreq #1", "test alloc lpram #64",
      "test erase pattern=#1 unit=#0", "test mem_defrag", "test set_event_flag #1", "test lreq_sgl #2",
      "test read_phys_block #0 #0 #8", "test mapper #0 #0 #8", "hal leds #3", "hal batt #1",
      "hal gpio write #1 #1", "hal i2c write #7 #0 #1", "hal fbwc erase", "uart delay #5", "uart mute",
      "log lreq #20", "log preq #20 wrap", "log dma #20", "log malloc #20", "log stop trace", "calc #1 + #2",
      "services disable #1", "bmic 0xf9 drive=#1 pblock=#10", "bmic 0xf1 drive=#1", "bmic 0x94 drive=#1",
      "bmic set_surface_delay delay=#5", "test hang heartbeat", "test lockup",
  };
  const char* const no_digits[] = {"0X", "h", "hello", "1h0", "", "\"\""};
  const char* const refusals[] = {"(hex value '", "(invalid numeric value '", "(unexpected word '",
                                  "Parameter format is", "Invalid usage", "Usage:", "holds a number, not text"};
  auto refused = [&](const std::string& said) {
    for (const char* r : refusals)
      if (has(said, r)) return true;
    return false;
  };
  const std::string before = state();
  for (const char* a : acting) {
    // The line as typed, and where each of its numbers begins and ends.
    std::string line;
    std::vector<std::pair<size_t, size_t>> numbers;
    for (const char* p = a; *p; ++p) {
      if (*p != '#') {
        line += *p;
        continue;
      }
      size_t at = line.size();
      while (p[1] && p[1] != ' ') line += *++p;
      numbers.push_back({at, line.size()});
    }
    std::vector<std::string> variants = {line + " zz", line + " 7"};
    for (const auto& [first, end] : numbers)
      for (const char* w : no_digits)
        // An empty word is no word: only a value after "=" can be empty.
        if (*w || line[first - 1] == '=') variants.push_back(line.substr(0, first) + w + line.substr(end));
    // A line that acted may have stopped or held the firmware: the first
    // ends the test.
    for (const std::string& v : variants) {
      const std::string said = console(v);
      ASSERT_TRUE(refused(said)) << v << "\n" << said;
    }
    ASSERT_EQ(state(), before) << a;
  }
}

}  // namespace
