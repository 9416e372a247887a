// The device printers and the console's "test" command on a booted
// machine, driven through the proc entry as a developer types them: the
// AHCI board's SATA drives (one solid-state) and the SAS board's disks with
// their address hashes; the test command's keywords, its mapper over a
// RAID 5 unit, raw block reads (one failed by the drive's medium), the
// armed resets, the allocation checks and the hang.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bmic/fault_injection.h"
#include "cli/cli_test.h"
#include "cli/uart.h"
#include "media/medium.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "ris/raid_offload.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "support/volume_system.h"
#include "zkplat/threads.h"

namespace {

using zktest::lines_of;
using zktest::has;

uint32_t reference_hash(uint64_t address) {
  uint32_t h = 0;
  for (int i = 63; i >= 0; --i) {
    h = (h << 1) ^ static_cast<uint32_t>(((address >> i) & 1) << 24);
    if (h & (1u << 24)) h ^= 0x1DB2777;
  }
  return h & 0xFFFFFF;
}

class ConsoleDevices : public zktest::SimTest {
 protected:
  void boot_machine(const std::string& board, int drives, uint32_t ssd_ports = 0) {
    zkhost::SimOptions o = zktest::memory_machine(board);
    o.machine.drives = drives;
    o.machine.solid_state_ports = ssd_ports;
    ASSERT_EQ(boot(o), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log too (the load set the module's data afresh)
    ASSERT_TRUE(boot_commands_done());
  }
  void TearDown() override { raidstack_sob_logging = 0; }

};

TEST_F(ConsoleDevices, SataDrivesTheirPathsAndLinkRates) {
  ASSERT_NO_FATAL_FAILURE(boot_machine("ahci", 5, 1u << 4));
  std::string s = console("show devices");
  std::vector<std::string> l = lines_of(s);
  ASSERT_GE(l.size(), 4u) << s;
  EXPECT_EQ(l[1], "***** Discovered Devices *****");
  for (int d = 0; d < 5; ++d) {
    char start[8];
    std::snprintf(start, sizeof start, "D%03d ", d);
    std::string line;
    for (const std::string& x : l)
      if (x.rfind(start, 0) == 0 && line.empty()) line = x;
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(D00\d p0\|0x1 \[\?\?\]P\dI:00:00,Disk ATA     ,.{16},.{4},.{20},NCQ,.*)")))
        << line;
    EXPECT_EQ(line.substr(line.size() - (d == 4 ? 8 : 4)), d == 4 ? ",SSD    " : ",07K") << line;
  }
  EXPECT_TRUE(has(s, "Total Discovered  SATA Devices =    5\n")) << s;
  EXPECT_TRUE(has(s, "Total Discovered   SAS Devices =    0\n"));
  EXPECT_TRUE(has(s, "\n***** Controller and Expander Physical Link Rates *****\n"));
  EXPECT_TRUE(std::regex_search(s, std::regex("D031 \\(Controller\\)        :AAAAA0*\n")));
  EXPECT_TRUE(has(s, "Total        6 Gbps (A) phys =    5\n")) << s;
  EXPECT_TRUE(has(s, "Total         Other     phys =    0\n\n"));

  s = console("show dev_paths");
  l = lines_of(s);
  ASSERT_EQ(l.size(), 1u + 5 * 5) << s;
  for (int d = 0; d < 5; ++d) {
    EXPECT_EQ(l[1 + 5 * d].substr(0, 19), "D00" + std::to_string(d) + " SATA  01|00 0x");
    EXPECT_EQ(l[2 + 5 * d].substr(0, 26), " * p0 hops=01, handle=0x00");
    EXPECT_TRUE(has(l[2 + 5 * d], "parent=Cntl")) << l[2 + 5 * d];
  }

  EXPECT_EQ(console("show dev_path_detail 40"),
            "Usage:  show dev_path_detail [device #]\n"
            "Note: use at your own risk in ISR context!  The current implementation is recursive!!\n");
  EXPECT_TRUE(std::regex_match(console("show dev_path_detail 2"), std::regex(".. -> D002 SATA \n")));
  EXPECT_EQ(console("show phy_info").substr(0, 70),
            "                 0        1         2         3\nASIC Phy rates : AAAAA");
}

TEST_F(ConsoleDevices, SasDisksCarryTheHashOfTheirAddress) {
  ASSERT_NO_FATAL_FAILURE(boot_machine("sas", 4));
  std::string s = console("show devices");
  EXPECT_TRUE(has(s, "Total Discovered   SAS Devices =    4\n")) << s;
  const size_t table = s.find("***** Discovered Devices - Additional Information *****");
  ASSERT_NE(table, std::string::npos);
  std::regex row(R"(D0\d\d p\d\|0x1 \[..\].{3}:\d\d:\d\d,([0-9A-F]{16}), 0x([0-9A-F]{6}),[0-9A-F]{8})");
  int disks = 0;
  for (const std::string& l : lines_of(s.substr(table))) {
    std::smatch m;
    if (!std::regex_match(l, m, row)) continue;
    const uint64_t wwn = std::stoull(m[1].str(), nullptr, 16);
    EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), reference_hash(wwn)) << l;
    disks += (wwn >> 60) == 5 && has(s, l.substr(0, 5) + "p0|0x1 [??]") ? 1 : 0;
  }
  EXPECT_EQ(disks, 4) << s;
  EXPECT_TRUE(std::regex_search(s, std::regex(R"(D031 \(Controller\)        ,([0-9A-F]{16}), 0x[0-9A-F]{6}\n)")));
}

TEST_F(ConsoleDevices, TestCommandKeywordsAndTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(boot_machine("ahci", 6));
  std::vector<std::string> l = lines_of(console("test"));
  ASSERT_EQ(l.size(), TEST_ARGS);
  for (u32 i = 0; i < TEST_ARGS; ++i) EXPECT_EQ(l[i], std::string("   ") + test_args[i]);

  for (const char* word : {"timers", "dma_selftest", "set_thread_priority", "thread_suspend", "thread_resume",
                           "thread_wake", "queue_watch", "thread_watch", "mem_pools", "mem_access_time",
                           "cache_watch", "malloc_watch", "bump_dword", "ecc", "unit_test", "read_phys_stripe",
                           "calc_parity", "datum_regen", "artificial_error", "aes_ecb_encryption", "lockupx"})
    EXPECT_EQ(console(std::string("test ") + word), std::string("   Unrecognized test parameter, ") + word + "\n");

  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"test lumora_gpio", "This firmware does not support Lumora.\n"},
      {"test hang now", "   Usage: test hang [heartbeat]\n"},
      {"test sleep", "   Usage:  test sleep <seconds>\n"},
      {"test start_rpi 70", "  Usage:  test start_rpi <unit>\n"},
      {"test start_rpi 1", "  Usage:  test start_rpi <unit>\n"},
      {"test start_rpi", "  Usage:  test start_rpi <unit>\n"},
      {"test mapper 0 0 8", "No volumes configured - invalid mapper request!\n"},
      {"test mapper 0 0", "   Log to phys Usage:  test mapper <unit #> <logical drive LBA> <block count>\n"
                          "   Phys to log Usage:  test mapper <phys drive> <physical drive LBA> r\n"},
      {"test lreq_sgl", " Usage: test lreq_sgl <type>.  type 1=free logicals, 2=all logicals\n"},
      {"test set_event_flag", "   Usage:  test set_event_flag <event_flag_value>\n"},
      {"test fail_drive", "   Usage:  test fail_drive <drive number> <reason code>\n"},
      {"test read_phys_block 5", "   Usage:  test read_phys_block <physical_drive> <physical_block> [bytes_to_print]\n"},
      {"test read_phys_block 6 0 8", "  D006 block=0x0 not present\n"},
      {"test read_phys_block 40 0 8", "  D040 block=0x0 not present\n"},
      {"test mark_ure 1", "Missing parameter\nsyntax - test mark_ure (drive) (block)\n"},
      {"test mem_defrag", "   OK\n"},
      {"test set_predict_fail_drive 32", ""},
      {"test reset", "   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>\n"},
      {"test reset drive=9", "   Invalid drive number!\n"
                             "   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>\n"},
      {"test reset drive=1 every=5",
       "(unexpected word 'every=5')\n   Usage:  test reset [drive=<bmic drive #>] or [all_drives] interval=<# in seconds>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(console(c.line), c.said) << c.line;

  // The sleep is firmware time: two seconds pass inside the command.
  const uint64_t before = kernel().clock().now_ns();
  EXPECT_EQ(console("test sleep 2"), "Sleeping for 2 seconds... OK\n");
  EXPECT_GE(kernel().clock().now_ns() - before, 2'000'000'000ull);

  // Raw reads: the words on the label's line up to 16 bytes, with offsets
  // past 32; a block the medium cannot give, and one past the drive's end
  // (never sent to the drive).
  uint8_t block[512] = {};
  const uint8_t words[8] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
  std::memcpy(block, words, sizeof words);
  ASSERT_TRUE(sim().machine().drive(5).write(3, 1, block).ok);
  EXPECT_EQ(console("test read_phys_block 5 3 8"), "  D005 block=0x3: 11223344 55667788 \n");
  std::string long_form = console("test read_phys_block 5 3 40");
  EXPECT_EQ(long_form.substr(0, 19), "  D005 block=0x3: \n");
  EXPECT_EQ(lines_of(long_form).size(), 4u) << long_form;
  sim().machine().drive(5).inject(7, 1, zksim::Medium::Fault::ReadError);
  std::string failed = console("test read_phys_block 5 7 8");
  EXPECT_TRUE(std::regex_search(failed, std::regex("  D005 block=0x7 read error! status=0x[0-9A-F]+ iop_error=0x[0-9A-F]+\n")))
      << failed;
  EXPECT_TRUE(has(console("test read_phys_block 5 0x100000000 8"),
                  "  D005 block=0x100000000 is past the end of the drive (0x"));

  // The predictive-failure mark counts a SMART error on the drive (and the
  // background task soon acts on the mark).
  console("test set_predict_fail_drive 1");
  EXPECT_TRUE(has(run("mp 1 a"), "\nsmart_errors 1\n"));
  EXPECT_TRUE(has(run("mp 2 a"), "\nsmart_errors 0\n"));
  EXPECT_EQ(console("test clear_predict_fail_drive 1"), "reboot controller ....required\n");
  EXPECT_TRUE(has(run("mp 1 a"), "\nsmart_errors 0\n"));

  EXPECT_EQ(console("test set_event_flag 0"), "OS_event_flags_set returned status=0x0\n\n");
  // A departure (docs/ARCHITECTURE.md, "Departures"): every request record's
  // descriptor list matches its count, and records
  // back in their pool (whose lists went with them) are not followed.
  std::string said = console("test lreq_sgl 2");
  EXPECT_TRUE(said.starts_with("Logicals checked=") && said.ends_with("  Errors=0\n")) << said;
  EXPECT_FALSE(has(said, "check_sg_data")) << said;
}

TEST_F(ConsoleDevices, MapperFailedDriveAndArmedResetsOnARaid5Unit) {
  ASSERT_NO_FATAL_FAILURE(boot_machine("ahci", 4));
  zktest::HostVolume volume;
  ASSERT_NO_FATAL_FAILURE(volume.make(sim(), "5", "0,1,2", 16, "8M"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");

  EXPECT_EQ(console("test mapper 64 0 8"), "lun # out of range!\n");
  EXPECT_EQ(console("test mapper 1 0 8"), "U01 not configured - invalid mapper request!\n");
  // The unit's first strips: data on D000 and D001, parity of the row on
  // D002; the map names every drive a write of the range touches.
  EXPECT_EQ(console("test mapper 0 0 8"),
            "\tMapper Results: (offset to volume data: 0x0)\n"
            "\t      D000 LBA: 0x000000000\tblocks: 8\n"
            "\t      D002 LBA: 0x000000000\tblocks: 8\n");
  EXPECT_EQ(console("test mapper 0 8 16"),
            "\tMapper Results: (offset to volume data: 0x0)\n"
            "\t      D000 LBA: 0x000000008\tblocks: 8\n"
            "\t      D001 LBA: 0x000000000\tblocks: 8\n"
            "\t      D002 LBA: 0x000000000\tblocks: 16\n");
  EXPECT_EQ(console("test mapper 1 5 r"), "\tD001 LBA 0x5 reverse lookup is not supported in RAID-5\n");

  // The RAID offload flag of a configured unit only.
  EXPECT_EQ(console("test raid_offload 0 1"), "Done!\n");
  EXPECT_EQ(get_raid_offload_configured(0), 1u);
  EXPECT_EQ(console("test raid_offload 5 1"), "");
  EXPECT_EQ(console("test raid_offload 0 0"), "Done!\n");
  EXPECT_EQ(get_raid_offload_configured(0), 0u);

  // Unrecoverable-read marks take hexadecimal numbers: 10 is drive 16.
  EXPECT_TRUE(has(console("test mark_ure 1 ff"), "mark_ure succeed to drive D001 \n"));
  EXPECT_EQ(console("test mark_ure 10 ff"), "failed to mark URE to D016\n");

  // Every present drive reset at once, after the link rates.
  std::string all = console("test reset all_drives");
  const size_t table = all.find("***** Controller and Expander Physical Link Rates *****");
  ASSERT_NE(table, std::string::npos) << all;
  size_t at = table;
  for (const char* d : {"PALResetDevice: D000", "PALResetDevice: D001", "PALResetDevice: D002", "PALResetDevice: D003"}) {
    at = all.find(d, at);
    EXPECT_NE(at, std::string::npos) << d << "\n" << all;
  }

  EXPECT_EQ(console("test start_rpi 0").substr(0, 21), "Starting RPI for U00\n");

  // Armed resets: the heartbeat resets the drive after the first 30
  // seconds and then every interval, until stopped.
  EXPECT_FALSE(has(console("test reset drive=2 interval=5"), "Usage"));
  ASSERT_EQ(run("skip 40"), "ok\n");
  const size_t resets = kernel().klog().count("PALResetDevice: D002");
  EXPECT_GE(resets, 2u);
  // A selection left for a device that is no drive (an enclosure
  // processor's, as "reset drive=N" leaves it) goes with the stop too.
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    fault_injection_buffer[INJ_DRIVE_BITMAP + 5] |= 0x01;  // D040: bit 8 of word 2
  }
  EXPECT_FALSE(has(console("test reset stop"), "Usage"));
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(fault_injection_buffer[INJ_DRIVE_BITMAP + i], 0u) << i;
  ASSERT_EQ(run("skip 20"), "ok\n");
  EXPECT_EQ(kernel().klog().count("PALResetDevice: D002"), resets);
  // An immediate reset of one drive prints the link rates once it is done.
  std::string r = console("test reset drive=3");
  EXPECT_TRUE(has(r, "PALResetDevice: D003")) << r;
  EXPECT_TRUE(has(r, "***** Controller and Expander Physical Link Rates *****")) << r;

  // A forced failure takes the default reason.
  std::string f = console("test fail_drive 1");
  EXPECT_TRUE(has(f, "Fail device: D001 ") && has(f, "reason code 0x39")) << f;
  EXPECT_FALSE(has(run("drives"), "D001 present"));
}

TEST_F(ConsoleDevices, AllocationsGoBackOnlyWhereTheyCameFrom) {
  ASSERT_NO_FATAL_FAILURE(boot_machine("ahci", 2));
  EXPECT_EQ(console("test alloc"), "   Usage:  test alloc resource_type quantity\n   where resource_type is one of:\n"
                                   "    lpram\n    shram\n    xrram\n    lreq\n    preq\n");
  EXPECT_TRUE(has(console("test free pool 0x10"), "resource_type memory_addr\n"));
  const u32 free_lreq = logical_requests_available();
  // Every free record, or more, would leave the firmware none.
  EXPECT_TRUE(has(console("test alloc lreq " + std::to_string(free_lreq)), "   Usage:  test alloc"));
  EXPECT_TRUE(has(console("test alloc preq 100000"), "   Usage:  test alloc"));
  EXPECT_TRUE(has(console("test alloc shram 0x7fffffff"), "   Usage:  test alloc"));

  std::smatch m;
  std::string a = console("test alloc lpram 100");
  ASSERT_TRUE(std::regex_match(a, m, std::regex(" returned ptr=(0x[0-9a-fA-F]+)\n"))) << a;
  const std::string block = m[1].str();
  EXPECT_EQ(console("test free shram " + block), "   Invalid address " + block + "\n");
  EXPECT_TRUE(has(console("test free lpram 0x1234"), "   Invalid address 0x"));
  EXPECT_EQ(console("test free lpram " + block), " OK\n");
  EXPECT_EQ(console("test free lpram " + block), "   Invalid address " + block + "\n");

  std::string two = console("test alloc lreq 2");
  std::vector<std::string> l = lines_of(two);
  ASSERT_EQ(l.size(), 2u) << two;
  EXPECT_EQ(logical_requests_available(), free_lreq - 2);
  for (const std::string& x : l) EXPECT_EQ(console("test free lreq " + x.substr(14)), " OK\n");
  EXPECT_EQ(logical_requests_available(), free_lreq);

  a = console("test alloc xrram 2");
  ASSERT_TRUE(std::regex_match(a, m, std::regex(" returned ptr=0x[0-9a-fA-F]+ & index=(0x[0-9a-fA-F]+)\n"))) << a;
  EXPECT_EQ(console("test free xrram " + m[1].str()), " OK\n");
}

TEST_F(ConsoleDevices, HangHoldsTheFirmwareUntilAKey) {
  ASSERT_NO_FATAL_FAILURE(boot_machine("ahci", 1));
  EXPECT_EQ(run("console --nowait test hang"), "");
  run("serial x");
  EXPECT_TRUE(klog_has("Heartbeat stopped; Press a key to resume operation..."));
  EXPECT_EQ(console("calc 1 + 1"), "1(0x1) + 1(0x1) = 2(0x2)\n");

  EXPECT_EQ(run("console --nowait test hang heartbeat"), "");
  run("serial y");
  EXPECT_TRUE(klog_has("Heartbeat running; Press a key to resume operation..."));
  EXPECT_EQ(console("calc 2 + 2"), "2(0x2) + 2(0x2) = 4(0x4)\n");
  EXPECT_FALSE(klog_has("No key after"));
}

// Request records the console takes come to it empty: the pool check
// follows none of the descriptor lists their last users (host commands
// through the cache) left behind, and they go back to their pool.
TEST_F(ConsoleDevices, RecordsTheConsoleTakesHoldNoOldLists) {
  zkhost::SimOptions o = zktest::volume_machine(3, 64ull << 20, zkplat::Clock::kJump);
  o.machine.cache = true;
  o.machine.cache_memory = 64ull << 20;
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(boot_commands_done());
  zktest::HostVolume volume;
  ASSERT_NO_FATAL_FAILURE(volume.make(sim(), "5", "0,1,2", 16, "16M"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  ASSERT_EQ(run("write 0:0:0:0 0 2000 7"), "wrote 2000 blocks\n");
  ASSERT_TRUE(has(run("read 0:0:0:0 0 2000"), "read 2000 blocks"));

  const std::string taken = console("test alloc lreq 255");
  const std::vector<std::string> lines = lines_of(taken);
  ASSERT_EQ(lines.size(), 255u) << taken;
  for (const char* type : {"1", "2"}) {
    std::string said = console(std::string("test lreq_sgl ") + type);
    EXPECT_TRUE(said.starts_with("Logicals checked=") && said.ends_with("  Errors=0\n")) << said;
    EXPECT_FALSE(has(said, "check_sg_data")) << said;
  }
  for (const std::string& l : lines) {
    ASSERT_EQ(l.rfind(" returned ptr=", 0), 0u) << l;
    EXPECT_EQ(console("test free lreq " + l.substr(14)), " OK\n") << l;
  }
}

// Without a key the hang ends by itself after a minute of firmware time:
// time moves on (the host's own waits end) and the console runs lines again.
TEST_F(ConsoleDevices, HangEndsByItselfWithoutAKey) {
  ASSERT_NO_FATAL_FAILURE(boot_machine("ahci", 1));
  const uint64_t before = kernel().clock().now_ns();
  EXPECT_EQ(run("console --nowait test hang"), "");
  EXPECT_EQ(run("skip 1"), "ok\n");
  EXPECT_TRUE(klog_has("Heartbeat stopped; Press a key to resume operation..."));
  EXPECT_TRUE(klog_has("No key after 60 seconds; resuming operation"));
  EXPECT_GE(kernel().clock().now_ns() - before, 60'000'000'000ull);
  EXPECT_EQ(console("calc 1 + 1"), "1(0x1) + 1(0x1) = 2(0x2)\n");
}

}  // namespace
