// The console's "show" and "log" commands on a booted machine, as a
// developer types them through the proc entry: the dispatcher's matching and
// skips, the state sections, and the request logs filled by host writes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_input.h"
#include "cli/show_printers.h"
#include "cli/uart.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "support/volume_system.h"

namespace {

using zktest::lines_of;
using zktest::has;

// Boots a simulated machine with three drives and checks replies to console commands as whole
// texts, prefixes or fragments. Tests that need requests, events or errors first build a volume
// through make_volume and then cause the activity with host writes or injected faults, so the logs
// are filled by the real I/O path. Commands go through console() or run(), and their order
// matters, because a "show" can stop a running log and a new "log" command replaces the old ring.
// Replies are parsed by column where timing makes exact text impossible.
class ShowLogs : public zktest::SimTest {
 protected:
  void SetUp() override {
    raidstack_sob_logging = 1;  // console lines reach the kernel log too
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a booted
    // machine whose boot commands have finished.
    ASSERT_EQ(boot(zktest::volume_machine(3, 64ull << 20, zkplat::Clock::kJump)), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  void make_volume(const std::string& level = "5", const std::string& drives = "0,1,2") {
    // A fatal assertion leaves only the function it stands in. Callers therefore wrap make_volume
    // in ASSERT_NO_FATAL_FAILURE, without which a test would go on with no volume.
    ASSERT_NO_FATAL_FAILURE(volume_.make(sim(), level, drives, 128, "16M"));
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  }
  zktest::HostVolume volume_;
};

TEST_F(ShowLogs, TheDispatcherMatchesWholeKeywords) {
  std::string help = console("show");
  std::vector<std::string> l = lines_of(help);
  // The reply holds 57 section names and two closing lines, for "all" and "most". The size is
  // asserted first because the lines are then read by fixed index.
  ASSERT_EQ(l.size(), 59u) << help;
  for (u32 i = 0; i < SHOW_SECTIONS; ++i) EXPECT_EQ(l[i], std::string("   ") + show_args[i]);
  EXPECT_EQ(l[0], "   sob_replay");
  EXPECT_EQ(l[56], "   rom_table");
  EXPECT_EQ(l[57], "   all [all] [-excluded_section]");
  EXPECT_EQ(l[58], "   most (most is all except sob_replay, cache_table, trace_log)");

  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"show al", "Unrecognized show parameter, al\n"},
      {"show queuesx", "Unrecognized show parameter, queuesx\n"},
      {"show alll", "Unrecognized show parameter, alll\n"},
      {"show lf_info", "  show not implemented\n"},
      {"show tlb", "  show not implemented\n"},
      {"show dev_ctl_reg", "   Not implemented\n"},
      {"show threads", "show_threads is only available in RTOS_THREADX\n"},
      {"show stacks", "show_stacks is only available in RTOS_THREADX\n"},
      {"show dq_trees", "RBT_EVENT_DEBUG_SUPPORT is not available\n"},
      {"show drive_params", "Usage:  show drive_params <drive #>\n"},
      {"show drive_params 32", "Invalid drive specified D032 (MAX D031)\n"},
      {"show hba_mode", " Dumb HBA mode is OFF.\n"},
      {"show unmask_mode", " Unmask Unconfigured Drives mode is OFF.\n"},
      {"show lreq", "   Logical request logging is not enabled.\n"},
      {"show malloc", "   Malloc logging is not enabled.\n"},
      {"log stop", "   Lreq log wasn't enabled.\n   Preq log wasn't enabled.\n   DMA log wasn't enabled.\n"},
      {"log foo", ""},
      {"log lreq 107374183", "  MEMORY ALLOCATION FAILED\n"},
  };
  // The near misses "al", "alll" and "queuesx" show that neither a prefix nor a longer word is
  // accepted as a keyword. No log is created before this loop, and the oversized "log lreq" inside
  // it allocates nothing, so the "not enabled" replies hold.
  for (const auto& c : cases) EXPECT_EQ(console(c.line), c.said) << c.line;
  EXPECT_EQ(run("pms stop"), "ok\n") << "the server runs on";

  // The event log is still empty because this test makes no volume; after make_volume it holds at
  // least one record.
  std::string events = console("show events");
  EXPECT_TRUE(events.rfind("No events in RIS event log", 0) == 0) << events;
  EXPECT_TRUE(has(console("show drive_params 0"), "drive_present"));
  std::string globals = console("show globals");
  EXPECT_TRUE(has(globals, "   interrupts                = Enabled\n"));
  EXPECT_TRUE(has(globals, "   pms_running               = "));
  std::string temperature = console("show temperature");
  EXPECT_TRUE(has(temperature, "\nDrive Current Threshold Maximum LastUpdate\n----- ------- --------- ------- ----------\n"))
      << temperature;
  EXPECT_TRUE(has(temperature, "All temperature values are in celsius.  LastUpdate reported in seconds\n"));
  std::string pointers = console("show pointers");
  EXPECT_TRUE(has(pointers, "           global_ris = 0x")) << pointers;
  EXPECT_TRUE(has(pointers, "  &       system_memory = 0x")) << pointers;
}

TEST_F(ShowLogs, AllAndMostSkipWhatTheyShould) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  // A running log is needed here: "show all" stops it and says so in its first line, ahead of the
  // first section.
  console("log lreq 10");
  std::string all = console("show all -cache -bkgnd -xrram_pool -sob_replay -stripe_locks");
  EXPECT_EQ(all.rfind("Request logging automatically stopped\n\n### 'show sob_replay' ###\nSkipping section", 0), 0u)
      << all.substr(0, 300);
  for (const char* k : {"cache", "bkgnd", "xrram_pool", "stripe_locks"})
    EXPECT_TRUE(has(all, std::string("\n### 'show ") + k + "' ###\nSkipping section (-" + k +
                             " specified on command line)\n"))
        << k;
  // These sections are left out of the combined listings without being excluded by hand. Asked for
  // alone, dev_ctl_reg gives its own reply instead of this one.
  for (const char* k : {"dev_ctl_reg", "dev_path_detail", "cache_line", "palshim_log"})
    EXPECT_TRUE(has(all, std::string("\n### 'show ") + k + "' ###\nSkipped on 'show all/most'\n")) << k;
  EXPECT_FALSE(has(all, "Skipped on 'show most'"));
  EXPECT_TRUE(has(all, "### 'show rom_table' ###\n"));
  EXPECT_TRUE(has(all, "### 'show hba_mode' ###\n Dumb HBA mode is OFF.\n"));
  // Each section sees its own keyword as word 1.
  EXPECT_TRUE(has(all, "### 'show lf_info' ###\n  show not implemented\n"));

  // The earlier "show all" has already stopped the request log, so this reply must not announce a
  // second stop.
  std::string most = console("show most -stripe_locks");
  for (const char* k : {"sob_replay", "trace_log", "xrram_pool", "cache_table"})
    EXPECT_TRUE(has(most, std::string("\n### 'show ") + k + "' ###\nSkipped on 'show most'\n")) << k;
  EXPECT_TRUE(has(most, "### 'show dev_ctl_reg' ###\nSkipped on 'show all/most'\n"));
  EXPECT_FALSE(has(most, "Request logging automatically stopped")) << "already off";
}

// A reply longer than the console's own log (whose one reader, the event
// notifier, keeps whatever it has not taken, so that the log takes nothing
// more once it is full) reaches the host whole, and so do the replies after.
TEST_F(ShowLogs, ALongReplyComesWholeAndTheNextOnesToo) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  std::string all = console("show all");
  EXPECT_GT(all.size(), size_t{SOB_SIZE});
  // rom_table is the last section, so finding its heading and body after xrram_pool shows that the
  // long reply was not cut short on the way.
  size_t pool = all.find("### 'show xrram_pool' ###\n");
  ASSERT_NE(pool, std::string::npos);
  EXPECT_NE(all.find("### 'show rom_table' ###\n\nROM Layout Offset Table:\n", pool), std::string::npos);
  // The exact comparison would catch any remainder of the long reply spilling into the next one.
  EXPECT_EQ(console("show hba_mode"), " Dumb HBA mode is OFF.\n");
}

TEST_F(ShowLogs, EventsPmsAndTheImage) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  std::string events = console("show events");
  std::vector<std::string> l = lines_of(events);
  ASSERT_GE(l.size(), 3u) << events;
  EXPECT_EQ(l[0], "RIS Event Log (oldest to newest):");
  unsigned total = 0, next = 0;
  ASSERT_EQ(std::sscanf(l[1].c_str(), " (Total events = %u, next index = %u)", &total, &next), 2) << l[1];
  EXPECT_GE(total, 1u);
  // The event log is a ring of 128 entries and the next index is the total modulo that size: 5
  // events give 5, and 130 would give 2.
  EXPECT_EQ(next, total % 128);
  EXPECT_EQ(l[2], "TimeStamp    MM/DD/YYYY HH:MM:SS Class-Subclass-Detail");
  size_t records = 0;
  for (const auto& s : l) records += s.rfind("T=0x", 0) == 0;
  // One printed record per counted event holds only while the ring has not wrapped, that is up to
  // 128 events.
  EXPECT_EQ(records, total);

  ASSERT_EQ(run("pms start"), "ok\n");
  std::string pms = console("show pms");
  EXPECT_EQ(pms.rfind("pms_running = 1\nPMS dump (INTERNAL DATA STRUCTURE FORMAT):\n", 0), 0u) << pms.substr(0, 200);
  EXPECT_TRUE(has(pms, "structure_version"));
  unsigned busy = 1000;
  size_t at = pms.find("percent_busy percentage = ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(pms.c_str() + at, "percent_busy percentage = %u%%", &busy), 1);
  EXPECT_LE(busy, 100u);

  std::string bkgnd = console("show bkgnd");
  EXPECT_EQ(bkgnd.rfind("Background info:\n  host_background_paused  = ", 0), 0u) << bkgnd;
  // This is the value make_volume set with "surface delay 0".
  EXPECT_TRUE(has(bkgnd, "  surface_delay           = 0.0 seconds\n")) << bkgnd;
  EXPECT_TRUE(has(bkgnd, "\n  rebuild_needed/running  = ")) << bkgnd;
  std::string fields = console("show ris all");
  EXPECT_TRUE(has(fields, "configured_units")) << fields.substr(0, 500);
  EXPECT_TRUE(has(console("show vol_ids"), " Logical unit U00 unique_ID        = "));
}

TEST_F(ShowLogs, HostWritesFillTheLogicalLog) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  EXPECT_EQ(console("log lreq 10"),
            "   Logging next 10 host requests (400 bytes LPRAM needed).\n   Automatically enabling PMS.\n"
            "   Logging will STOP when log is full (wrap disabled).\n"
            "   Use 'show lreq' to view logical request log contents.\n"
            "   Log will remain allocated until erased via 'log lreq 0'\n");
  // Twenty writes go to a log of ten, so it fills and stops part of the way through while the
  // writes themselves must go on succeeding.
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(volume_.write(i * 8, 1, i));
  std::string s = console("show lreq");
  std::vector<std::string> rows;
  // A record row starts with a right-aligned number four columns wide and a blank, so a digit in
  // column 3 followed by a space picks out rows and passes over the dashed rule. The length test
  // comes first because it guards the two index reads.
  for (const auto& l : lines_of(s))
    if (l.size() > 20 && l[4] == ' ' && std::isdigit(static_cast<unsigned char>(l[3]))) rows.push_back(l);
  ASSERT_EQ(rows.size(), 10u) << s;
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(std::stoul(rows[i].substr(0, 4)), i);
  EXPECT_TRUE(has(s, " U00 0x30 ")) << s;

  // The full log is freed and replaced by a wrapping one. It is still running when shown, so the
  // reply opens with the line saying that it was stopped.
  console("log lreq 10 wrap");
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(volume_.write(i * 8, 1, i));
  s = console("show lreq");
  EXPECT_EQ(s.rfind("   Stopped logging (since WRAP enabled).\n", 0), 0u) << s;
  rows.clear();
  for (const auto& l : lines_of(s))
    if (l.size() > 20 && l[4] == ' ' && std::isdigit(static_cast<unsigned char>(l[3]))) rows.push_back(l);
  EXPECT_EQ(rows.size(), 10u) << s;
  EXPECT_TRUE(has(s, "for HOST requests")) << s;
}

TEST_F(ShowLogs, ASlowWriteStopsTheLogs) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  ASSERT_EQ(run("latency 1 600"), "ok\n");
  console("log preq 100 wrap");
  // The limit of 50000 counts is half a second, and drive 1 has just been made slow enough to
  // exceed it. The physical log is started first so that both are running when the slow write
  // arrives.
  console("log lreq 100 wrap:max_lat=50000");
  // One block in each strip of the first row: drive 1 holds one of them.
  for (uint32_t i = 0; i < 3 && !klog_has("Logging stopped (max lreq latency exceeded)"); ++i)
    ASSERT_TRUE(volume_.write(i * 128, 1, i));
  std::string s = console("show lreq");
  EXPECT_TRUE(has(s, "Logging stopped (max lreq latency exceeded)") ||
              klog_has("Logging stopped (max lreq latency exceeded)"));
  std::vector<std::string> rows;
  for (const auto& l : lines_of(s))
    if (l.size() > 20 && l[4] == ' ' && std::isdigit(static_cast<unsigned char>(l[3]))) rows.push_back(l);
  ASSERT_FALSE(rows.empty()) << s;
  unsigned ref = 0, submit = 0, latency = 0;
  // The first three columns are the row number, the submit time and the latency. The last row is
  // the request that tripped the limit, since it is recorded before logging stops and nothing is
  // added afterwards.
  ASSERT_EQ(std::sscanf(rows.back().c_str(), "%u %u %u", &ref, &submit, &latency), 3);
  EXPECT_GT(latency, 50000u);
  EXPECT_TRUE(has(rows.back(), " U00 0x30 ")) << "a host write: " << rows.back();
  std::string p = console("show preq");
  EXPECT_TRUE(has(p, " D001 0x")) << p;
}

TEST_F(ShowLogs, DriveErrorLogs) {
  ASSERT_NO_FATAL_FAILURE(make_volume("0", "1"));
  // The volume is RAID 0 on drive 1 alone, so logical block 100 lies at drive_offset + 100 on that
  // drive. The fault is injected there, and the host read of block 100 below runs into it.
  uint64_t block = volume_.ld()->drive_offset + 100;
  ASSERT_EQ(run("inject 1 " + std::to_string(block) + " 1 read"), "ok\n");
  run("read " + volume_.address() + " 100 1");
  run("sleep 2");  // the error path's own lines are printed by then
  std::string one = console("show drv_errlog 1");
  EXPECT_EQ(one.rfind("Drive Error Log, D001\n  Errors logged    = ", 0), 0u) << one;
  unsigned n = 0;
  ASSERT_EQ(std::sscanf(one.c_str(), "Drive Error Log, D001\n  Errors logged    = %u", &n), 1);
  EXPECT_GE(n, 1u);
  size_t entries = 0;
  // An entry line has a blank in its second column and contains a colon. The title fails the first
  // test, the "Errors logged" line the second, and the heading is dropped by its "Ref_Time" text.
  for (const auto& l : lines_of(one))
    entries += l.size() > 10 && l[1] == ' ' && l.find(':') != std::string::npos && l.find("Ref_Time") == std::string::npos;
  EXPECT_EQ(entries, n) << one;
  // Oldest first from entry 0: the READ(10) that met the medium error.
  EXPECT_TRUE(has(one, "  01  28 ")) << one;
  // In SCSI sense data, key 03 is a medium error and 11:00 an unrecovered read error.
  EXPECT_TRUE(has(one, " 03:11:00 ")) << one;
  std::string every = console("show drv_errlog 40");
  for (const char* d : {"D000", "D001", "D002"}) EXPECT_TRUE(has(every, std::string("Drive Error Log, ") + d)) << d;
  // Drive 40 lies past the highest drive, D031. Here such a number lists the drives as if no
  // argument were given, whereas "show drive_params 32" refuses.
  EXPECT_EQ(every, console("show drv_errlog"));
}

}  // namespace
