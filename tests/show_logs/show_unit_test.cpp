// Sections of the console's "show" command over firmware state set up by
// hand, without a booted machine.
#include <cstring>
#include <memory>
#include <string>

#include "bkgnd/expand_services.h"
#include "bkgnd/rebuild_services.h"
#include "bkgnd/surface.h"
#include "console/cli_fixture.h"
#include "os/os.h"
#include "tasks/io_path.h"
#include "halapi/ciss.h"
#include "ris/event_section.h"
#include "ris/ris.h"

namespace {

class ShowUnit : public clitest::CliUnitTest {
 protected:
  void TearDown() override {
    global_ris = nullptr;
    PerformantMode = 0;
    rebuild_running = 0;
    IoPathVars.expand_running = 0;
    surface_analysis_running = 0;
    std::memset(&ciss_cfg_tbl, 0, sizeof ciss_cfg_tbl);
    CliUnitTest::TearDown();
  }
};

TEST_F(ShowUnit, RisHexDumpsTheWholeImage) {
  auto image = std::make_unique<ris_image>();
  std::memset(image.get(), 0, sizeof(ris_image));
  global_ris = image.get();
  std::string s = line("show ris hex");
  EXPECT_EQ(s.rfind("global_ris ptr = 0x", 0), 0u) << s.substr(0, 200);
  EXPECT_NE(s.find(" 0x0000: 00 00"), std::string::npos) << s.substr(0, 2000);
  // More than the console's log keeps: the end is read from the kernel log.
  EXPECT_TRUE(klog_has(" 0x27FF0: 00 00")) << "the last line of the 0x28000-byte image";
  EXPECT_FALSE(klog_has(" 0x28000: "));
}

// A transport table the host placed past the mapped configuration table
// is cut there, with a line saying so; its words are checked as far as
// they can be read.
TEST_F(ShowUnit, TheTransportTableStopsAtTheMappedTable) {
  u8* table = reinterpret_cast<u8*>(HAL_cfg_table);
  PerformantMode = 1;
  const u32 offset = 100, fetch_words = 1000;
  std::memcpy(table + 40, &offset, 4);
  std::memcpy(table + offset + 36, &fetch_words, 4);
  const u32 good = 16, bad = 70;
  std::memcpy(table + offset, &good, 4);
  std::memcpy(table + offset + 4, &bad, 4);
  std::string s = line("show ciss_cfg_table");
  EXPECT_EQ(s.rfind("CISS Config Table\n", 0), 0u);
  EXPECT_NE(s.find("Server Name:\n"), std::string::npos);
  EXPECT_NE(s.find("Driver Version:\n"), std::string::npos);
  EXPECT_NE(s.find("Performant Mode Transport Table:\n"), std::string::npos);
  EXPECT_NE(s.find("   Transport table cut at the end of the configuration table (0x60 of 0x1F70 bytes shown)\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("**Transport Table overlaps other fields! (0x64 < 0xC4)!"), std::string::npos) << s;
  EXPECT_NE(s.find("**Invalid block_fetch_count[1]=70 (min=4, max=68)!"), std::string::npos) << s;
  EXPECT_EQ(s.find("block_fetch_count[0]"), std::string::npos);

  // Wholly outside: nothing of it is read.
  const u32 outside = 0x10000;
  std::memcpy(table + 40, &outside, 4);
  s = line("show ciss_cfg_table");
  EXPECT_NE(s.find("   Transport table cut at the end of the configuration table (0x0 of 0x30 bytes shown)\n"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("overlaps"), std::string::npos);
}

// A full event log of 128 events is printed from record 0, each record
// with its date and time decoded.
TEST_F(ShowUnit, EventLogRecords) {
  auto image = std::make_unique<ris_image>();
  std::memset(image.get(), 0, sizeof(ris_image));
  global_ris = image.get();
  EXPECT_EQ(line("show events"), "No events in RIS event log");
  ris_event_log& log = image->event_log.log;
  log.count = 128;
  log.next_index = 5;
  for (u32 i = 0; i < 128; ++i) {
    ris_event_entry& e = log.entries[i];
    e.event_class = 5;
    e.seconds = i;
    e.date = 2026u << 16 | 12u << 8 | 14u;
    e.time_of_day = 13 * 3600 + 7 * 60 + 9;
    e.p1 = i;
  }
  std::string s = line("show events");
  EXPECT_EQ(s.rfind("RIS Event Log (oldest to newest):\n (Total events = 128, next index = 5)\n"
                    "TimeStamp    MM/DD/YYYY HH:MM:SS Class-Subclass-Detail\n"
                    "T=0x00000000 12/14/2026 13:07:09 C-S-D=0x05-0x00-0x00\n",
                    0),
            0u)
      << s.substr(0, 400);
  EXPECT_NE(s.find("   Data: 0x0000007F 0x00000000 0x00000000 0x00000000 0x00000000\n"), std::string::npos);
  size_t records = 0;
  for (size_t at = s.find("T=0x"); at != std::string::npos; at = s.find("T=0x", at + 1)) ++records;
  EXPECT_EQ(records, 128u);
}

// The background section while an expansion, a rebuild and a surface pass
// run: their progress records and rates.
TEST_F(ShowUnit, BackgroundProgress) {
  auto image = std::make_unique<ris_image>();
  std::memset(image.get(), 0, sizeof(ris_image));
  global_ris = image.get();
  logical_data& l = image->array_config.unit[0].current;
  l.volume_state = 0;
  l.blocks_per_drive = 0x200000;
  l.drive_count = 3;
  l.distribution_factor = 128;
  image->ctlr.surface_delay = 25;
  image->ctlr.rp = 2;
  IoPathVars.expand_running = 1;
  xp.unit = 0;
  xp.direction = 1;
  xp.total_blocks = 0x1234;
  rebuild_running = 1;
  rebuild_progress& r = image->array_config.rebuild[0];
  r.unit = 0;
  r.start_tick = OS_time_get() - 12000;  // two minutes
  r.large_current_block = 1000000;
  r.big_blocks_left_to_rebuild = 500000;
  surface_analysis_running = 1;
  sa.current_volume = 0;
  sa.drive_current[0] = 0x4000;
  sa.vol_pass_start[0] = OS_time_get() - 100;
  std::string s = line("show bkgnd");
  EXPECT_EQ(s.rfind("Background info:\n", 0), 0u) << s;
  EXPECT_NE(s.find("\n  expand_needed/running   = 0, 1\n  expand_priority         = 0\n"), std::string::npos) << s;
  EXPECT_NE(s.find("total_blocks"), std::string::npos);
  EXPECT_NE(s.find("  direction                        = up\n"), std::string::npos);
  EXPECT_NE(s.find("  lgcl->blocks_per_drive           = 2097152 (0x200000)\n"), std::string::npos);
  EXPECT_NE(s.find("  rebuild_priority        = 2\n"), std::string::npos);
  EXPECT_NE(s.find("big_blocks_left_to_rebuild"), std::string::npos);
  EXPECT_NE(s.find("  elapsed rebuild time             = 2 minutes\n"), std::string::npos) << s;
  // 1,000,000 blocks in 120 s: 8333 blocks/s, 4 MiB/s; 500,000 left: 1 minute.
  EXPECT_NE(s.find("  avg rebuild rate                 =     4 MiB/sec\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  est rbld time remaining          = 1 minutes (U00)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  surface_delay           = 2.5 seconds\n  sa.current_unit         = U00\n"
                   "  surface.block           = 0x4000\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("  avg init rate           = "), std::string::npos);
}

}  // namespace
