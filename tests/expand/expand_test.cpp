// Expanding and transforming a volume while the host uses it: more drives,
// another level, a larger size; the data move chunk by chunk through a
// buffer the cache module lends, and what the host wrote reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "bkgnd/expand_services.h"
#include "cache/cache_lending.h"
#include "os/os.h"
#include "raid/layout.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "expand/expand_fixture.h"
#include "ris/ris_image.h"

namespace {

using expandtest::Bytes;
using expandtest::ExpandTest;

TEST_F(ExpandTest, Raid5GrowsFromThreeToFourDrivesAndKeepsItsData) {
  start();
  make("5", "0,1,2", "64M");
  write_whole(7);
  slow_drives(20);
  ASSERT_EQ(run("expand 0 0,1,2,3 5 96M"), "expanding U00\n");
  // Blocks left fall while the chunks move.
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return volumes_line().find("state EXPANDING") != std::string::npos; }));
  uint64_t first = blocks_left();
  ASSERT_TRUE(zktest::eventually(kernel(), [&] {
    uint64_t now = blocks_left();
    return now && now < first;
  })) << volumes_line();
  slow_drives(0);
  ASSERT_TRUE(ends_ok()) << volumes_line();

  std::vector<std::string> texts = event_texts();
  std::string wanted[] = {"State change, logical drive 0, new state=NEEDS_EXPAND",
                          "State change, logical drive 0, new state=EXPANDING",
                          "State change, logical drive 0, new state=OK"};
  size_t at = 0;
  for (const std::string& t : texts)
    if (at < 3 && t == wanted[at]) ++at;
  EXPECT_EQ(at, 3u) << "events in order";

  rescan_keeping_image();
  EXPECT_EQ(volume_.ld()->blocks_on_volume, 196608u);
  auto volumes = host_volumes();
  ASSERT_EQ(volumes.size(), 1u);
  sgtool::Run cap = tool(volumes[0], {"sg_readcap", "--16"});
  if (cap.exit_code != -1) {
    EXPECT_NE(cap.out.find("Number of logical blocks=196608"), std::string::npos) << cap.all();
  }
  EXPECT_TRUE(volume_.reads_back(0, 131072, 2048));
  EXPECT_TRUE(rows_xor_to_zero({0, 1, 2, 3}));
}

TEST(ExpandRules, ChunkSizesAndTheirArithmetic) {
  EXPECT_EQ(least_common_multiple(4, 6), 12u);
  EXPECT_EQ(least_common_multiple(5, 0), 0xFFFFFFFFu);
  EXPECT_EQ(least_common_multiple(6, 3), 6u);
  EXPECT_EQ(least_common_multiple(7, 7), 7u);
  EXPECT_EQ(CLZQ(0), 64u);
  EXPECT_EQ(CLZQ(1), 63u);
  EXPECT_EQ(CLZQ(1ull << 32), 31u);

  struct Case {
    u16 old_strip, new_strip;
    u32 old_row, new_row;
    u32 chunk;
  } cases[] = {
      {128, 128, 256, 384, 384},  // same strip: one new row
      {128, 64, 256, 192, 768},   // other strip: both rows whole
      {128, 64, 0, 192, 0xFFFFFFFF},
      {128, 64, 1, 192, 192},
      {128, 256, 384, 768, 768},
  };
  for (const Case& c : cases) {
    logical_data o{}, n{};
    o.distribution_factor = c.old_strip;
    n.distribution_factor = c.new_strip;
    o.blocks_per_row = c.old_row;
    n.blocks_per_row = c.new_row;
    o.parity_groups = n.parity_groups = 1;
    EXPECT_EQ(expand_iteration_block_count(&o, &n), c.chunk) << c.old_row << " to " << c.new_row;
  }
}

}  // namespace

namespace {

// Another level on other drives: the data read back, and the drives'
// configuration copies hold the new level (a second boot loads it).
struct TransformCase {
  const char* from_level;
  const char* from_drives;
  const char* to;  // expand's DRIVES LEVEL
  const char* shown;
};

class Transform : public ExpandTest, public testing::WithParamInterface<TransformCase> {};

TEST_P(Transform, MovesTheDataToTheNewLevel) {
  const TransformCase& c = GetParam();
  Bytes image;
  earlier_run([&] {
    start();
    make(c.from_level, c.from_drives, "16M");
    write_whole(5);
    image = volume_.image();
    ASSERT_EQ(run(std::string("expand 0 ") + c.to), "expanding U00\n");
    ASSERT_TRUE(ends_ok()) << volumes_line();
    ASSERT_TRUE(volume_.attach(sim(), 0));
    std::memcpy(volume_.image().data(), image.data(), image.size());
    EXPECT_TRUE(volume_.reads_back(0, image.size() / 512, 2048));
  });
  start();
  EXPECT_NE(volumes_line().find(c.shown), std::string::npos) << volumes_line();
  ASSERT_TRUE(volume_.attach(sim(), 0));
  std::memcpy(volume_.image().data(), image.data(), image.size());
  EXPECT_TRUE(volume_.reads_back(0, image.size() / 512, 2048));
}

INSTANTIATE_TEST_SUITE_P(Levels, Transform,
                         testing::Values(TransformCase{"1", "0,1", "0,1,2 5", "RAID 5 drives 0,1,2 blocks 32768"},
                                         TransformCase{"5", "0,1,2", "0,1,2,3 1+0",
                                                       "RAID 1+0 drives 0,1,2,3 blocks 32768"}),
                         [](const testing::TestParamInfo<TransformCase>& i) {
                           return std::string(i.param.from_level[0] == '1' ? "raid1_to_raid5" : "raid5_to_raid10");
                         });

// Drive blocks read so far, from `machine`.
uint64_t blocks_read(ExpandTest& t, std::string said) {
  (void)t;
  std::istringstream in(said);
  std::string line;
  uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string port, kind, b1;
    int p;
    uint64_t reads, rblocks;
    if (!(w >> port >> p >> kind) || port != "port" || kind != "reads") continue;
    w >> reads >> b1 >> rblocks;
    total += rblocks;
  }
  return total;
}

// Only the size grows: nothing moves, the expand ends in its first step,
// and the last 2048 blocks of the volume read as zeros whatever the drives
// held there.
TEST_F(ExpandTest, GrowingOnlyTheSizeMovesNoData) {
  start();
  make("5", "0,1,2", "16M");
  write_whole(9);
  const logical_data* old = volume_.ld();
  const uint64_t end = old->drive_offset + old->blocks_per_drive;
  for (uint8_t d = 0; d < 3; ++d) volume_.scribble(d, end, 16384);
  const uint64_t before = blocks_read(*this, run("machine"));
  ASSERT_EQ(run("expand 0 0,1,2 5 24M"), "expanding U00\n");
  ASSERT_TRUE(ends_ok()) << volumes_line();
  EXPECT_LT(blocks_read(*this, run("machine")) - before, 2048u) << "no chunk was read";
  rescan_keeping_image();
  ASSERT_EQ(volume_.ld()->blocks_on_volume, 49152u);
  EXPECT_TRUE(volume_.reads_back(0, 32768, 2048));
  std::fill(volume_.image().begin() + (49152 - 2048) * 512, volume_.image().end(), 0);
  EXPECT_TRUE(volume_.reads_back(49152 - 2048, 2048));
}

// Host writes below, above and across the chunk in flight are routed to
// the layout their blocks have at that moment, or wait for the chunk.
TEST_F(ExpandTest, HostWritesDuringTheExpandReadBack) {
  start();
  make("5", "0,1,2", "32M");
  write_whole(3);
  slow_drives(30);
  std::mt19937 random(17);
  int rounds = 0;
  // Firmware time moves only while the test's own commands wait, so that
  // the expand is still under way between them however busy the host is.
  zkplat::KernelEntry held;
  ASSERT_EQ(run("expand 0 0,1,2,3 5 48M"), "expanding U00\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return volumes_line().find("NEEDS_EXPAND") == std::string::npos; }));
  for (; rounds < 4; ++rounds) {
    const uint64_t left = blocks_left();
    if (!left) break;  // the expand is over (a busy host lets firmware time run on)
    const uint64_t chunk = 65536 - left;  // the chunk in flight or next, moving up
    const uint64_t below = chunk > 1000 ? chunk - 1000 : 0;
    ASSERT_TRUE(volume_.write(below, 64, random));
    ASSERT_TRUE(volume_.write(chunk + 5000, 64, random));
    ASSERT_TRUE(volume_.write(chunk > 100 ? chunk - 100 : 0, 600, random));
    run("skip 1");
  }
  EXPECT_GT(rounds, 0) << "no write was made during the expand";
  slow_drives(0);
  ASSERT_TRUE(ends_ok()) << volumes_line();
  rescan_keeping_image();
  EXPECT_TRUE(volume_.reads_back(0, 65536, 2048));
  EXPECT_TRUE(rows_xor_to_zero({0, 1, 2, 3}));
}

TEST_F(ExpandTest, SenseExpandAbilityAnswersItsFixedRecord) {
  start();
  zkhost::BmicResult r = bmic(0x59, 0, {}, 116);
  ASSERT_TRUE(r.ok());
  Bytes want(116, 0);
  want[0] = 16;
  want[40] = 52;
  want[42] = 64;
  want[44] = 116;
  want[48] = 52;
  EXPECT_EQ(r.data, want);
}

}  // namespace

namespace {

// Ten unreadable blocks in one chunk of a unit without redundancy: each is
// reported, the expand goes on, and each is unreadable in the new layout
// too, so no read returns the buffer's leftovers as data.
TEST_F(ExpandTest, EveryUnreadableBlockOfAChunkStaysUnreadable) {
  start();
  make("0", "0,1", "8M");
  write_whole(21);
  const uint64_t offset = volume_.ld()->drive_offset;
  volume_.medium(0)->inject(offset + 10, 10, zksim::Medium::Fault::ReadErrorUntilWritten);
  ASSERT_EQ(run("expand 0 0,1,2"), "expanding U00\n");
  ASSERT_TRUE(ends_ok()) << volumes_line();
  EXPECT_EQ(kernel().klog().count("Expansion encountered URE on U00 LBA="), 10u);
  EXPECT_FALSE(klog_has("Aborting expansion"));
  rescan_keeping_image();
  for (uint64_t b = 10; b < 20; ++b) {
    auto r = volume_.send(zktest::HostVolume::cdb(false, b, 1), {}, 1);
    EXPECT_TRUE(r.completed && r.result != 0) << "block " << b << " reads as good data";
  }
  EXPECT_TRUE(volume_.reads_back(0, 10));
  EXPECT_TRUE(volume_.reads_back(20, 16384 - 20, 2048));
}

}  // namespace

namespace {

// A unit that waits in the expand list maps every request through its
// pre-expand record and lists it until it completes; a request mapped
// again (a retry) is listed once, so the list stays whole.
TEST_F(ExpandTest, ARequestMappedTwiceIsListedOnce) {
  start();
  make("5", "0,1,2", "8M");
  ASSERT_EQ(run("background suspend"), "background suspended\n");
  ASSERT_EQ(run("expand 0 0,1,2,3 5 12M"), "expanding U00\n");
  EXPECT_NE(volumes_line().find("state NEEDS_EXPAND"), std::string::npos) << volumes_line();
  logical_request a{}, b{};
  a.unit = b.unit = 0;
  a.count = b.count = 8;
  zkplat::KernelEntry in;
  {
    OS_global_lock_guard g;
    logical_unit* lu = &global_ris->array_config.unit[0];
    EXPECT_EQ(logical_request_to_logical_data(&a), &lu->pre_expand);
    EXPECT_EQ(logical_request_to_logical_data(&b), &lu->pre_expand);
    EXPECT_EQ(logical_request_to_logical_data(&a), &lu->pre_expand);
    // Each is pushed at the head once: b, then a.
    EXPECT_EQ(logicals_using_old_cfg_expand, &b);
    EXPECT_EQ(b.pre_expand_next, &a);
    EXPECT_EQ(a.pre_expand_prev, &b);
    EXPECT_EQ(a.pre_expand_next, nullptr);
  }
  expand_dequeue_req_for_old_cfg(&a);
  expand_dequeue_req_for_old_cfg(&b);
  EXPECT_EQ(logicals_using_old_cfg_expand, nullptr);
  EXPECT_EQ(a.request_type & 0x20000, 0u);
}

// A loan shorter than the chunk holds the expand back (disable code 0x10)
// instead of moving chunks past the memory lent; a full loan lets it run.
TEST_F(ExpandTest, AShortLoanHoldsTheExpandBack) {
  start();
  make("5", "0,1,2", "8M");
  cache_lend_grant_limit = 64;
  ASSERT_EQ(run("expand 0 0,1,2,3 5 12M"), "expanding U00\n");
  run("skip 5");
  EXPECT_EQ(expand_disable_code(), 0x10);
  EXPECT_NE(volumes_line().find("state NEEDS_EXPAND"), std::string::npos) << volumes_line();
  cache_lend_grant_limit = 0xFFFFFFFFu;
  ASSERT_TRUE(ends_ok()) << volumes_line();
}

}  // namespace

namespace {

// Without the cache module no buffer can be lent, so no expand is queued.
TEST_F(ExpandTest, TheExpandFormIsRefusedWithoutTheModule) {
  start(false);
  make("5", "0,1,2", "8M");
  std::string said = run("expand 0 0,1,2,3");
  EXPECT_NE(said.find("firmware: set_cfg: expand not available (U00 cache_prob=1 exp_pend=0)!"), std::string::npos)
      << said;
  EXPECT_NE(said.find("refused"), std::string::npos) << said;
  EXPECT_NE(volumes_line().find("RAID 5 drives 0,1,2 blocks 16384 strip 128 state OK"), std::string::npos)
      << volumes_line();
}

}  // namespace

namespace {

// The expand form of SET_CONFIG, built from the unit's SENSE_CONFIG reply
// as a storage tool builds it: the drives, the level and the start of the
// data on the drives changed.
zkhost::BmicResult expand_moving_start(zkhost::Simulator& sim, uint8_t unit, const std::vector<unsigned>& drives,
                                       unsigned ft, unsigned parity, uint64_t offset) {
  zkhost::BmicResult sense = zkhost::bmic_command(sim, {0x50, unit, 0, 0, {}, 372});
  EXPECT_TRUE(sense.ok());
  std::vector<uint8_t> b = sense.data;
  b.resize(372);
  auto put16 = [&](size_t at, unsigned v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  uint32_t map = 0;
  for (unsigned d : drives) map |= 1u << d;
  put16(8, 4);
  put16(10, unsigned(drives.size()));
  put16(12, ft);
  put16(14, parity);
  put32(98, map);
  put32(300, map);
  put16(250, 300);
  put16(252, 304);
  put16(254, 308);
  put32(256, 372);
  for (size_t i = 0; i < 32; ++i) put16(308 + 2 * i, i < drives.size() ? drives[i] : 0);
  put32(66, uint32_t(offset));
  put32(234, uint32_t(offset));
  put32(238, 0);
  b[57] = 0;
  return zkhost::bmic_command(sim, {0x54, unit, 0, 0, b, 0});
}

// The copy's direction follows the data-drive counts; a start on the drives
// moved against it would write the new layout over data not yet moved, so
// such a form is refused and nothing changes.
TEST_F(ExpandTest, AStartMovedAgainstTheCopysDirectionIsRefused) {
  sim_.reset();
  raidstack_sob_logging = 1;
  zkhost::SimOptions o = options(true, 4, 48ull << 20);
  o.machine.data_dir.clear();
  boot_machine(o);
  // U01 behind U00 on the same drives; with U00 gone it starts past block 0.
  make("0", "0,1,2", "2M");
  ASSERT_NE(run("create 0 0,1,2 3M").find("created U01"), std::string::npos);
  ASSERT_EQ(run("delete 0").find("error"), std::string::npos);
  const logical_data* u1 = get_logical_data(1);
  ASSERT_NE(u1, nullptr);
  const uint64_t start_block = u1->drive_offset;
  ASSERT_GE(start_block, 1024u);
  zktest::HostVolume v1;
  ASSERT_TRUE(v1.attach(sim(), 1));
  std::mt19937 random(5);
  for (uint64_t at = 0; at < u1->blocks_on_volume; at += 2048)
    ASSERT_TRUE(v1.write(at, static_cast<uint32_t>(std::min<uint64_t>(2048, u1->blocks_on_volume - at)), random));
  const zkhost::BmicResult before = zkhost::bmic_command(sim(), {0x50, 1, 0, 0, {}, 372});
  const std::string volumes = volumes_line();

  struct Case {
    const char* what;
    std::vector<unsigned> drives;
    unsigned ft, parity;
    uint64_t offset;
    const char* said;
  } cases[] = {
      {"more data drives, a higher start", {0, 1, 2, 3}, 0, 0, start_block + 512, "(up=1)"},
      {"fewer data drives, a lower start", {0, 1, 2}, 3, 1, start_block - 512, "(up=0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t seq = kernel().klog().next_seq();
    zkhost::BmicResult r = expand_moving_start(sim(), 1, c.drives, c.ft, c.parity, c.offset);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.command_status, 4) << "invalid request";
    const std::string line = std::string("set_cfg: expand dir would overlap another vol! ") + c.said;
    EXPECT_TRUE(zktest::eventually(kernel(), [&] {
      for (const auto& l : kernel().klog().lines_since(seq))
        if (l.text.find(line) != std::string::npos) return true;
      return false;
    })) << line;
    EXPECT_EQ(zkhost::bmic_command(sim(), {0x50, 1, 0, 0, {}, 372}).data, before.data);
    EXPECT_EQ(volumes_line(), volumes);
    EXPECT_EQ(expand_pending(1), 0u);
  }
  // Fewer data drives and a higher start: the copy goes down, away from
  // the data not yet moved. Meanwhile a drive block names the layout that
  // holds it: the new one above the chunk in flight, the old one below.
  slow_drives(20);
  zkhost::BmicResult down = expand_moving_start(sim(), 1, {0, 1, 2}, 3, 1, start_block + 512);
  ASSERT_TRUE(down.ok());
  // Looked at between two chunks, with the lock that moves them held.
  const bool seen = zktest::eventually_held(kernel(), [&] {
    OS_global_lock_guard g;
    const uint64_t moved = expand_blocks_converted(1);
    if (!expand_converts_downward(1) || moved < 256 || moved + 384 > u1->blocks_on_volume) return false;
    logical_unit& lu = global_ris->array_config.unit[1];
    const uint64_t new_last = lu.current.drive_offset + lu.current.blocks_per_drive - 1;
    u32 unit = 99;
    EXPECT_EQ(map_physical_block_to_logical_unit(0, new_last, &unit), &lu.current) << "moved";
    EXPECT_EQ(unit, 1u);
    EXPECT_EQ(map_physical_block_to_logical_unit(0, start_block, &unit), &lu.pre_expand) << "not moved yet";
    return true;
  });
  EXPECT_TRUE(seen) << "the expand was never seen half done";
  slow_drives(0);
  ASSERT_TRUE(ends_ok()) << volumes_line();
  EXPECT_EQ(get_logical_data(1)->drive_offset, start_block + 512);
  EXPECT_TRUE(v1.reads_back(0, v1.image().size() / 512, 2048));
}

}  // namespace
