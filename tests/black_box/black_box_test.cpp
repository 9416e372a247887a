// The black box as the management processor reads it: the sampling command
// with the black-box bit, sent as a management tool sends it, on a small
// machine; the rings' edges are set up through their own entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cache/cache_commands.h"
#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "management_client.h"
#include "monitor/black_box.h"
#include "monitor/perf_stats.h"
#include "os/os.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "support/sim_fixture.h"
#include "support/volume_system.h"

namespace {

struct Record {
  std::string kind;  // "desc" or "rec"
  std::string type, table, item;
  unsigned part = 0, len = 0;
  std::string data;  // text or hex as printed; a descriptor's label
};

struct Reply {
  unsigned length = 0;
  std::vector<Record> records;
  size_t count(const std::string& type, const std::string& item) const {
    size_t n = 0;
    for (const Record& r : records)
      if (r.type == type && r.item == item) ++n;
    return n;
  }
  const Record* find(const std::string& type, const std::string& item) const {
    for (const Record& r : records)
      if (r.type == type && r.item == item) return &r;
    return nullptr;
  }
};

class BlackBox : public zktest::SimTest {
 protected:
  void boot_small(zkhost::SimOptions o = zktest::memory_machine("ahci")) {
    o.machine.drives = 4;
    raidstack_sob_logging = 1;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  Reply sample(const std::string& mask = "0x400000") {
    std::string out = run("sampling " + mask);
    Reply r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string word;
      w >> word;
      if (word == "blackbox") {
        w >> word >> r.length;
      } else if (word == "desc") {
        Record d;
        d.kind = word;
        std::string b3, kind, width, mult, slot_word, slot;
        w >> d.type >> d.table >> d.item >> b3 >> kind >> width >> mult >> slot_word >> slot;
        d.data = b3 + " " + kind + " " + width + " " + mult + " slot " + slot;
        std::string label;
        std::getline(w, label);
        d.data += " |" + label.substr(label.empty() ? 0 : 1);
        r.records.push_back(d);
      } else if (word == "rec") {
        Record d;
        d.kind = word;
        std::string p, l;
        w >> d.type >> d.table >> d.item >> p >> d.part >> l >> d.len;
        std::getline(w, d.data);
        if (!d.data.empty()) d.data.erase(0, 1);
        r.records.push_back(d);
      }
    }
    return r;
  }
  // The dictionaries, a saved lockup and the four static sections.
  std::vector<Reply> through_statics() {
    std::vector<Reply> replies;
    for (int i = 0; i < 9; ++i) replies.push_back(sample());
    return replies;
  }
  // Samples until a reply holds no event record.
  void drain_events() {
    for (int i = 0; i < 40; ++i) {
      {
        OS_global_lock_guard g;
        if (!pending_bb_events) return;
      }
      sample();
    }
    FAIL() << "events never drained";
  }
};

// Fresh controller: the item dictionary in three parts, the group dictionary,
// then the static sections; without bit 22 only the length word.
TEST_F(BlackBox, DictionariesThenStaticSectionsOnce) {
  boot_small();
  EXPECT_EQ(sample("0x10000").length, 4u);
  Reply r1 = sample();
  EXPECT_EQ(r1.length, 4036u);
  ASSERT_EQ(r1.records.size(), 42u);
  EXPECT_EQ(r1.records[0].type + r1.records[0].table + r1.records[0].item, "C40501");
  EXPECT_EQ(r1.records[0].data, "00 15 00 01 slot 0 |Firmware Version");
  EXPECT_EQ(r1.records[41].item, "2B");  // no item 0x08
  EXPECT_EQ(sample().length, 4036u);
  Reply r3 = sample();
  EXPECT_EQ(r3.length, 3076u);
  EXPECT_EQ(r3.records.back().data, "00 25 02 01 slot 0 |Drive Enclosure Bay Count");
  Reply r4 = sample();
  EXPECT_EQ(r4.length, 2692u);
  ASSERT_EQ(r4.records.size(), 28u);
  EXPECT_EQ(r4.records[0].type + r4.records[0].table + r4.records[0].item, "C40901");
  EXPECT_EQ(r4.records[0].data, "00 04 00 01 slot 0 |Drive Information");
  EXPECT_EQ(r4.records[18].data, "03 24 04 01 slot 0 |Blocks Reassinged");
  EXPECT_EQ(r4.records[27].type + r4.records[27].table + r4.records[27].item, "C40906");

  Reply c = sample();
  ASSERT_NE(c.find("70", "01"), nullptr);
  EXPECT_EQ(c.find("70", "01")->data, "5.00|");
  EXPECT_EQ(c.find("70", "03")->data, "1.0.0.0|");
  EXPECT_EQ(c.find("70", "0F")->data, "08");
  EXPECT_EQ(c.find("70", "10")->data, "20");
  // No PCI Express link: no revision, lanes or speed.
  EXPECT_EQ(c.count("70", "09") + c.count("70", "0A") + c.count("70", "0B"), 0u);
  EXPECT_EQ(c.records.front().table, "05");
  Reply units = sample();
  EXPECT_EQ(units.find("70", "13")->data, "00");
  Reply drives = sample();
  EXPECT_EQ(drives.find("70", "23")->data, "0400");
  Reply boxes = sample();
  EXPECT_EQ(boxes.find("70", "12")->data, "00");
  // From now on no static record comes again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sample().count("70", "01"), 0u);
}

// A buffer shorter than one descriptor gets none and a message; the
// dictionary is not advanced by it.
TEST_F(BlackBox, ShortBufferGetsNoDescriptor) {
  boot_small();
  std::vector<u8> buffer(100, 0xEE);
  fill_bb_data(buffer.data(), buffer.data(), 50, BB_CONTROL_BLACK_BOX);
  EXPECT_EQ(buffer[0] | buffer[1] << 8, 4);
  EXPECT_EQ(bb_next_cvfw_descriptor, 0u);
  EXPECT_TRUE(klog_has("Not returning cvfw descriptor records"));
  EXPECT_EQ(buffer[60], 0xEE) << "nothing written past the caller's buffer";
  // A host buffer too short for a record takes none out of the black box.
  run("sampling 0x400000 100");
  EXPECT_EQ(bb_next_cvfw_descriptor, 0u);
  EXPECT_EQ(sample().length, 4036u);
}

TEST_F(BlackBox, ControllerSectionWithALinkAndUnitAndDriveSections) {
  zkhost::SimOptions o = zktest::memory_machine("ahci");
  o.machine.controller_link = {2, 8, false};
  boot_small(o);
  ASSERT_NE(run("create 5 0,1,2 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("surface delay 0").find("surface delay 0"), std::string::npos);
  for (int i = 0; i < 4; ++i) sample();
  Reply c = sample();
  ASSERT_NE(c.find("70", "0A"), nullptr);
  EXPECT_EQ(c.find("70", "0A")->data, "08");
  EXPECT_EQ(c.find("70", "0B")->data, "5.0 GT/s||");
  Reply u = sample();
  EXPECT_EQ(u.find("70", "13")->data, "01");
  EXPECT_EQ(u.find("70", "14")->data, "00");
  EXPECT_EQ(u.find("70", "15")->data, "5  |");
  EXPECT_EQ(u.find("70", "18")->data, "0300");
  EXPECT_EQ(u.find("70", "19")->data, "0200");
  EXPECT_EQ(u.find("70", "1A")->data, "0100");
  EXPECT_EQ(u.find("70", "1D")->data.substr(0, 4), "0700") << "drives 0-2 in the map's first word";
  for (const Record& r : u.records) EXPECT_EQ(r.part, 0u) << r.item;
  Reply d = sample();
  EXPECT_EQ(d.find("70", "23")->data, "0400");
  EXPECT_EQ(d.find("70", "25")->data, "SATA|SATA|SATA|SATA|");
  // Per drive: its bay, no box on port, and its connector's name ("1I" to
  // "4I", the first character in the high byte).
  EXPECT_EQ(d.find("70", "6B")->data, "01004931020049320300493304004934");
  sample();  // enclosures
  drain_events();  // the unit's creation
  // The drive error logs come first among the periodic items.
  Reply p = sample();
  ASSERT_FALSE(p.records.empty());
  EXPECT_EQ(p.records[0].type + p.records[0].table + p.records[0].item, "600566");
  EXPECT_EQ(p.records[0].data.substr(0, 25), "D000\\n| Errors logged = 0");
}

// A record too long for the space goes out in parts, numbered 1, 2, ...;
// the last part carries the last number plus one.
TEST_F(BlackBox, UnitRecordsSplitIntoParts) {
  boot_small();
  ASSERT_NE(run("create 0 3 8M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 0 3 8M").find("created U01"), std::string::npos);
  ASSERT_NE(run("create 0 3 8M").find("created U02"), std::string::npos);
  ASSERT_NE(run("delete 1").find("deleted U01"), std::string::npos);
  OS_global_lock_guard g;
  std::vector<u8> b(50);
  std::vector<std::string> seen;
  bool finished = false;
  for (int call = 0; call < 40 && !finished; ++call) {
    u32 n = fill_logical_drive_info(b.data(), 50, &finished);
    ASSERT_GT(n, 0u);
    for (u32 at = 0; at < n;) {
      char item[16];
      snprintf(item, sizeof item, "%02X/%u/%u", b[at + 2], b[at + 4], b[at + 8] | b[at + 9] << 8);
      seen.push_back(item);
      if (b[at + 2] == 0x14) {
        EXPECT_EQ(std::string(b.begin() + at + 10, b.begin() + at + 12), std::string("\x00\x02", 2));
      }
      at += 10 + (b[at + 8] | b[at + 9] << 8);
    }
  }
  ASSERT_TRUE(finished);
  std::string all;
  for (const std::string& x : seen) all += x + " ";
  SCOPED_TRACE(all);
  auto has = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) != seen.end(); };
  EXPECT_TRUE(has("13/0/1"));
  EXPECT_TRUE(has("14/0/2"));   // units 0 and 2; the free slot has no value
  EXPECT_TRUE(has("1D/1/32"));  // the maps do not: one each
  EXPECT_TRUE(has("1D/2/32"));
  EXPECT_TRUE(has("22/0/2"));
}

TEST_F(BlackBox, ConsoleLineTakesSlotsAndAFullRingDropsText) {
  boot_small();
  {
    OS_global_lock_guard g;
    init_bb_sob_data();
    std::string line(200, 'a');
    line += '\n';
    bb_sob_put_data(static_cast<u32>(line.size()), line.data());
    EXPECT_EQ(bb_sobs_in_use, 3u);
    EXPECT_EQ(strlen(bb_sob_data[0].slot), 79u);
    EXPECT_EQ(strlen(bb_sob_data[1].slot), 79u);
    EXPECT_EQ(strlen(bb_sob_data[2].slot), 43u);
    EXPECT_EQ(bb_sob_data[2].slot[42], '\n');
    EXPECT_EQ(bb_next_free_sob, &bb_sob_data[3]);
    // Fill up: from 2047 closed slots on nothing more is kept.
    while (bb_sobs_in_use < BB_SOB_MAX_WAITING) bb_sob_put_data(5, "line\n");
    bb_sob_node* current = bb_next_free_sob;
    bb_sob_put_data(8, "dropped\n");
    EXPECT_EQ(bb_sobs_in_use, BB_SOB_MAX_WAITING);
    EXPECT_EQ(bb_next_free_sob, current);
    EXPECT_STREQ(current->slot, "");
  }
  // A read drains the oldest slots, each with its NUL; text is kept again.
  through_statics();
  drain_events();
  Reply r;
  for (int i = 0; i < 10 && !r.count("60", "67"); ++i) r = sample();
  ASSERT_EQ(r.count("60", "67"), 1u);
  EXPECT_EQ(r.find("60", "67")->data.substr(0, 80), std::string(79, 'a') + "|");
  EXPECT_LE(r.find("60", "67")->len, BB_DATA_MAX);
  EXPECT_GT(r.find("60", "67")->len, BB_DATA_MAX - 81);
  OS_global_lock_guard g;
  EXPECT_LT(bb_sobs_in_use, BB_SOB_MAX_WAITING);
  u32 waiting = bb_sobs_in_use;
  bb_sob_node* current = bb_next_free_sob;
  bb_sob_put_data(11, "kept again\n");
  // (A slot the full ring left closed but uncounted is counted first.)
  EXPECT_GE(bb_sobs_in_use, waiting + 1);
  EXPECT_TRUE(strstr(current->slot, "kept again\n") || strstr(current->next->slot, "kept again\n"));
}

// A console command's line and answer come back as console text, each
// piece with its NUL, once nothing else is pending or due.
TEST_F(BlackBox, ConsoleAnswerComesBackAsConsoleText) {
  boot_small();
  through_statics();
  drain_events();
  Reply r;
  for (int i = 0; i < 10 && !r.count("60", "67"); ++i) r = sample();  // the periodic items first
  {
    OS_global_lock_guard g;
    init_bb_sob_data();
  }
  run("console calc 1 + 1");
  r = sample();
  ASSERT_EQ(r.count("60", "67"), 1u);
  EXPECT_NE(r.find("60", "67")->data.find("1(0x1) + 1(0x1) = 2(0x2)\\n|"), std::string::npos)
      << r.find("60", "67")->data;
}

// Events: stamped text with line feed, carriage return and NUL; a full
// ring keeps one overflow record; unimportant duplicates are not kept.
TEST_F(BlackBox, EventRingOverflowAndDuplicates) {
  boot_small();
  // Holding the machine: firmware time moves only in the test's own waits,
  // never between two of its steps.
  zkplat::KernelEntry in;
  run("wellness time 2026-12-14 10:00:00");
  through_statics();
  drain_events();
  log_event(4, 0, 0, 0, 0, 0, 0, 0);
  Reply one = sample();
  ASSERT_EQ(one.count("60", "4F"), 1u);
  const std::string& text = one.find("60", "4F")->data;
  EXPECT_EQ(text.substr(0, 13), "[12/14 10:00:");
  EXPECT_EQ(text.substr(text.size() - 5), "\\n\\r|");

  // An unimportant event is kept once while an equal one is pending.
  log_event(2, 4, 0, 7, 0, 0, 0, 0);
  log_event(2, 4, 0, 7, 0, 0, 0, 0);
  log_event(2, 4, 0, 8, 0, 0, 0, 0);
  {
    OS_global_lock_guard g;
    EXPECT_EQ(pending_bb_events, 2u);
  }
  drain_events();

  for (u32 i = 0; i < 301; ++i) log_event(4, 0, 1, i, 0, 0, 0, 0);
  {
    OS_global_lock_guard g;
    EXPECT_EQ(pending_bb_events, 300u);
    EXPECT_EQ(next_free_bb_event, nullptr);
  }
  size_t predictive = 0, overflow = 0;
  for (int i = 0; i < 20; ++i) {
    Reply r = sample();
    EXPECT_LE(r.length, 4u + BB_SPACE);
    predictive += r.count("60", "50");
    overflow += r.count("60", "2A");
    OS_global_lock_guard g;
    if (!pending_bb_events) break;
  }
  EXPECT_EQ(predictive, 299u);
  EXPECT_EQ(overflow, 1u);
  log_event(4, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(sample().count("60", "4F"), 1u);
}

// Event text is cut so that its line feed, carriage return and NUL stay in
// the text field, and the class fields after it keep their values.
TEST_F(BlackBox, LongEventTextStaysInItsField) {
  boot_small();
  std::string text(120, 't');
  log_event(EVENT_CLASS_FREE_TEXT, 3, 9, reinterpret_cast<uintptr_t>(text.data()), text.size(), 0, 0, 0);
  OS_global_lock_guard g;
  const bb_event_slot* s = bb_event_pointer;
  for (u32 i = 1; i < pending_bb_events; ++i) s = s->link;
  EXPECT_EQ(s->event_class, EVENT_CLASS_FREE_TEXT);
  EXPECT_EQ(s->subclass, 3u);
  EXPECT_EQ(s->code, 9u);
  EXPECT_EQ(strlen(s->text), 79u);
  EXPECT_EQ(std::string(s->text + 77, 2), "\n\r");
}

// An event record that would run past the 4096 bytes waits for the next
// read: the drain stops at the first that does not fit whole.
TEST_F(BlackBox, EventRecordsNeverPassTheSpace) {
  boot_small();
  through_statics();
  drain_events();
  // 44 records of 86 bytes and two of 107 leave 98 bytes: not enough for
  // another of 107.
  auto put = [](u32 text_length) {
    bb_event_slot* s = next_free_bb_event;
    memcpy(s->timestamp, "[12/14 10:00:00] ", 18);
    memset(s->text, 'e', text_length);
    s->text[text_length] = 0;
    s->event_class = 4;
    s->subclass = 0;
    s->code = 0;
    next_free_bb_event = s->link;
    ++pending_bb_events;
  };
  {
    OS_global_lock_guard g;
    spin_lock(&bb_event_lock);
    for (int i = 0; i < 44; ++i) put(58);
    put(79);
    put(79);
    put(79);
    spin_unlock(&bb_event_lock);
  }
  Reply r = sample();
  EXPECT_EQ(r.count("60", "4F"), 46u);
  EXPECT_EQ(r.length, 4u + 44 * 86 + 2 * 107);
  OS_global_lock_guard g;
  EXPECT_EQ(pending_bb_events, 1u);
}

// A lockup saved in the local memory is reported once, after the
// dictionaries and before the static sections.
TEST_F(BlackBox, SavedLockupReportedOnce) {
  boot_small();
  {
    OS_global_lock_guard g;
    local_nvram_contents[LOCKUP_LAST_CODE_OFFSET] = 0xEF;
    for (u32 i = 0; i < 18; ++i) local_nvram_contents[LOCKUP_REGISTERS_OFFSET + 4 * i] = static_cast<u8>(i + 1);
  }
  for (int i = 0; i < 4; ++i) sample();
  Reply l = sample();
  ASSERT_EQ(l.records.size(), 1u);
  const Record& r = l.records[0];
  EXPECT_EQ(r.type + r.table + r.item, "700529");
  EXPECT_EQ(r.data.substr(0, 30), "Last Lockup Code = 0xEF\\n| Las");
  EXPECT_NE(r.data.find("|  Register 0 = 0x00000001\\n|"), std::string::npos);
  EXPECT_NE(r.data.find("|  Register 9 = 0x0000000A\\n|\\n| Last lockup call stack:\\n|"), std::string::npos);
  EXPECT_EQ(r.data.substr(r.data.size() - 13), "|  0x00000012");  // the last NUL not counted
  EXPECT_EQ(sample().count("70", "01"), 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sample().count("70", "29"), 0u);
}

// The cache module's controller revision is the one its status reports.
TEST_F(BlackBox, ControllerSectionNamesTheCacheControllerRevision) {
  zkhost::SimOptions o = zktest::memory_machine("ahci", true);
  o.machine.cache_memory = zktest::kFullModule;  // the flash-backed module
  boot_small(o);
  ASSERT_NE(run("create 0 0 8M").find("created U00"), std::string::npos);  // the status needs a configuration
  zkhost::BmicCommand sense;
  sense.command = 0xC1;  // the cache's status
  sense.in = CACHE_STATUS_BUFFER_SIZE;
  zkhost::BmicResult status = zkhost::bmic_command(sim(), sense);
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(status.data.size(), size_t{CACHE_STATUS_BUFFER_SIZE});
  char revision[3];
  std::snprintf(revision, sizeof revision, "%02x", status.data[221]);
  EXPECT_STRNE(revision, "00");
  for (int i = 0; i < 4; ++i) sample();
  Reply c = sample();
  ASSERT_NE(c.find("70", "0E"), nullptr);
  EXPECT_EQ(c.find("70", "0E")->data, revision);
}

// Outside a statistics collection the processor record counts idle time
// too: an idle controller is not busy.
TEST_F(BlackBox, ProcessorLoadOfAnIdleController) {
  boot_small();
  through_statics();
  run("sleep 120");
  const Record* cpu = nullptr;
  Reply r;
  for (int i = 0; i < 20 && !cpu; ++i) {
    r = sample();
    cpu = r.find("60", "03");
  }
  ASSERT_NE(cpu, nullptr);
  ASSERT_EQ(cpu->data.size(), 10u);
  const unsigned busy = std::stoul(cpu->data.substr(4, 2) + cpu->data.substr(2, 2), nullptr, 16);
  EXPECT_LT(busy, 50u) << cpu->data;
}

// The processor record tells the load since the one before it, not since
// the controller started nor since a statistics collection started: a busy
// interval after a long idle one reads near 100, an idle one after it near
// 0. Each interval is a little longer than the record's period of 300 s, so
// each record closes one interval.
TEST_F(BlackBox, ProcessorLoadIsTheLastIntervals) {
  boot_small();
  zktest::HostVolume volume;
  ASSERT_NO_FATAL_FAILURE(volume.make(sim(), "0", "0,1", 128, "16M"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  through_statics();
  auto cpu_load = [&]() -> int {
    for (int i = 0; i < 20; ++i) {
      Reply r = sample();
      if (const Record* cpu = r.find("60", "03")) {
        EXPECT_EQ(cpu->data.size(), 10u) << cpu->data;
        if (cpu->data.size() != 10u) return -1;
        return static_cast<int>(std::stoul(cpu->data.substr(4, 2) + cpu->data.substr(2, 2), nullptr, 16));
      }
    }
    ADD_FAILURE() << "no processor record";
    return -1;
  };
  // A read held by its slow drive for ten seconds, again and again:
  // firmware time stands still between two of them.
  auto host_reads = [&](int seconds) {
    for (const char* d : {"0", "1"}) ASSERT_EQ(run(std::string("latency ") + d + " 10000"), "ok\n");
    for (int i = 0; i < seconds / 10; ++i) {
      ASSERT_EQ(run("submit " + volume.address() + " read 0 8 1"), "submitted 1\n");
      const std::string drained = run("drain");
      ASSERT_EQ(drained.find("error"), std::string::npos) << drained;
    }
    for (const char* d : {"0", "1"}) ASSERT_EQ(run(std::string("latency ") + d + " 0"), "ok\n");
  };
  // The processor record sampled right away starts the first interval.
  ASSERT_GE(cpu_load(), 0);

  struct Row {
    const char* what;
    bool host_io;     // reads outstanding all through the interval
    bool collection;  // a statistics collection starts halfway and stops at the end
    int at_least, at_most;
  };
  const Row rows[] = {
      {"idle after the start", false, false, 0, 5},
      {"busy after idle", true, false, 90, 100},
      {"idle after busy", false, false, 0, 5},
      {"busy, a collection started and stopped within it", true, true, 90, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int half = 0; half < 2; ++half) {
      if (row.host_io) {
        ASSERT_NO_FATAL_FAILURE(host_reads(160));
      } else {
        ASSERT_EQ(run("sleep 160"), "ok\n");
      }
      if (row.collection && half == 0) {
        ASSERT_EQ(run("pms start"), "ok\n");
      }
    }
    if (row.collection) {
      {
        OS_global_lock_guard g;
        EXPECT_GE(pms_calculate_percent_busy(&pms_record), 90u) << "the collection's own figure";
      }
      ASSERT_EQ(run("pms stop"), "ok\n");
    }
    const int busy = cpu_load();
    EXPECT_GE(busy, row.at_least);
    EXPECT_LE(busy, row.at_most);
  }
}

// Times compare as unsigned differences: an item is not due early when
// its last time plus its period passes the end of the 32-bit count.
TEST_F(BlackBox, PeriodicTimesAcrossTheWrap) {
  boot_small();
  OS_global_lock_guard g;
  std::vector<u8> b(BB_SPACE);
  const u32 start = 0xFFFFFF00u;
  int calls = 0;
  while (fill_periodic_data(b.data(), start) && ++calls < 100) {
  }
  EXPECT_EQ(fill_periodic_data(b.data(), start + 16), 0u);
  ASSERT_EQ(fill_periodic_data(b.data(), start + 30000), 15u);
  EXPECT_EQ(b[2], 3);  // the processor item
}

}  // namespace
