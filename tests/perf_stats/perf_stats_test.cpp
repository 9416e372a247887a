// Performance statistics: the record's arithmetic on the hooks the I/O
// paths call (size buckets, zones, strips and sequence), and a collection
// as a management tool runs it on a booted machine: the refusals, the
// counts of a run of host writes, the idle time behind the busy figure, the
// three reply layouts byte for byte, raw sums, caps and reset, and the
// drive latencies a slow drive leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/host_copy.h"
#include "core/ldd.h"
#include "machine/mgmt_processor.h"
#include "management_client.h"
#include "monitor/perf_stats.h"
#include "os/os.h"
#include "ris/ris_image.h"
#include "support/volume_system.h"
#include "tasks/neighbour_services.h"
#include "tasks/request_type.h"
#include "zkplat/kernel.h"

namespace {

// ---------------------------------------------------------------------------
// The arithmetic, on the hooks themselves (no machine).

TEST(PmsArithmetic, SizeBucketsZoneShiftsAndTheBusyCap) {
  const std::pair<u32, u32> buckets[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10},
                                         {1025, 11}, {2048, 11}, {5000, 11}, {0xFFFFFFFF, 11}};
  for (auto [blocks, bucket] : buckets) EXPECT_EQ(pms_size_bucket(blocks), bucket) << blocks << " blocks";

  // 60 less the leading zeros of the size, never below 0.
  const std::pair<u64, u32> shifts[] = {{0, 0}, {1, 0}, {7, 0}, {8, 0}, {15, 0}, {16, 1}, {131072, 14},
                                        {u64{1} << 40, 37}, {~u64{0}, 60}};
  for (auto [size, shift] : shifts) EXPECT_EQ(pms_zone_shift(size), shift) << size << " blocks";

  struct {
    u32 busy, interval, percent;
  } const busy[] = {{0, 0, 0}, {5000, 0, 0}, {500, 10, 50}, {1000, 10, 100}, {0xF0000000, 10, 100}};
  for (auto b : busy) {
    pms_record_struct r{};
    r.percent_busy = b.busy;
    r.sample_interval = b.interval;
    EXPECT_EQ(pms_calculate_percent_busy(&r), b.percent) << b.busy << "/" << b.interval;
  }
}

class PmsHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    pms_record = {};
    for (ldd_record& l : ldd) l = {};
    ld_ = std::make_unique<logical_data>();
    ld_->distribution_factor = 128;
  }
  logical_request request(u8 command, u64 block, u32 count) {
    logical_request r{};
    r.unit = 0;
    r.Command = command;
    r.block = block;
    r.count = count;
    r.ld = ld_.get();
    return r;
  }
  void count(u8 command, u64 block, u32 blocks) {
    logical_request r = request(command, block, blocks);
    pms_count_logicals(&r);
  }
  void complete(u8 command, u64 block, u32 blocks, u8 flags = 0) {
    logical_request r = request(command, block, blocks);
    r.completion_flags = flags;
    pms_calculate_logical_latency(&r);
  }
  pms_volume_record& v() { return pms_volume(0); }
  std::unique_ptr<logical_data> ld_;
};

TEST_F(PmsHooks, StripCrossingsAndSequenceOnAStripedVolume) {
  // Strip of 128: 16 blocks at 120 cross a boundary; 8 at 0 then 8 at 8 run
  // on; 100 does not.
  count(LCMD_READ, 120, 16);
  count(LCMD_READ, 0, 8);
  count(LCMD_READ, 8, 8);
  count(LCMD_READ, 100, 8);
  EXPECT_EQ(v().VOL_logical_reads, 4u);
  EXPECT_EQ(v().VOL_sectors_read, 40u);
  EXPECT_EQ(v().VOL_unaligned_reads, 1u);
  EXPECT_EQ(v().VOL_non_seq_reads, 3u);  // the first (at 120 after 0), 0 after 136, 100 after 16
  EXPECT_EQ(ldd[0].last_read_end, 108u);
  // Writes on their own fields: a whole strip is aligned, one block never
  // crosses, more than a strip is not counted.
  count(LCMD_WRITE, 0, 128);
  count(LCMD_WRITE_VERIFY, 128, 1);
  count(LCMD_WRITE, 64, 256);
  count(LCMD_WRITE, 127, 2);
  EXPECT_EQ(v().VOL_logical_writes, 4u);
  EXPECT_EQ(v().VOL_sectors_written, 387u);
  EXPECT_EQ(v().VOL_unaligned_writes, 1u);
  EXPECT_EQ(v().VOL_non_seq_writes, 2u);  // 64 after 129; 127 after 320
  EXPECT_EQ(v().VOL_logical_reads, 4u);
}

TEST_F(PmsHooks, AVolumeWithoutStripsCountsNoCrossing) {
  ld_->distribution_factor = 0;
  count(LCMD_READ, 5, 2);
  count(LCMD_WRITE, 7, 3);
  EXPECT_EQ(v().VOL_logical_reads, 1u);
  EXPECT_EQ(v().VOL_logical_writes, 1u);
  EXPECT_EQ(v().VOL_unaligned_reads, 0u);
  EXPECT_EQ(v().VOL_unaligned_writes, 0u);
}

TEST_F(PmsHooks, CompletionsFallInSizeBucketsAndZones) {
  // A volume of 2^40 blocks: zones of 2^37 blocks; a block past the last
  // zone's start counts in zone 15.
  v().VOL_flags = 1 | pms_zone_shift(u64{1} << 40) << 1;
  const std::pair<u32, u32> sizes[] = {{1, 0}, {2, 1}, {2048, 11}, {5000, 11}};
  for (auto [blocks, bucket] : sizes) {
    complete(LCMD_READ, 0, blocks);
    EXPECT_EQ(v().VOL_read_reqs_by_size[bucket], bucket == 11 ? (blocks == 2048 ? 1u : 2u) : 1u) << blocks;
  }
  complete(LCMD_WRITE, (u64{1} << 37) * 3 + 5, 1);
  complete(LCMD_WRITE_VERIFY, ~u64{0} >> 1, 1, LREQ_COALESCED);
  EXPECT_EQ(v().VOL_read_reqs_by_lba_zone[0], 4u);
  EXPECT_EQ(v().VOL_write_reqs_by_lba_zone[3], 1u);
  EXPECT_EQ(v().VOL_write_reqs_by_lba_zone[15], 1u);
  EXPECT_EQ(v().VOL_write_reqs_by_size[0], 2u);
  EXPECT_EQ(v().VOL_coalesced_reqs, 1u);
  EXPECT_EQ(pms_record.logical_request_count, 6u);
}

// ---------------------------------------------------------------------------
// A collection on a booted machine, through the simulator's `pms` command
// and the controller commands as a tool sends them.

using Bytes = std::vector<uint8_t>;
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

class PmsSystem : public zktest::SimTest {
 protected:
  // Three drives and a RAID 5 with surface analysis off.
  void SetUp() override {
    ASSERT_EQ(boot(zktest::volume_machine(3, 64ull << 20, zkplat::Clock::kJump)), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  void make_volume() {
    ASSERT_NO_FATAL_FAILURE(volume_.make(sim(), "5", "0,1,2", 128, "16M"));
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  }
  void writes(int n, uint64_t step) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(volume_.write(i * step, 1, uint32_t(i))) << i;
  }
  // The `pms read` lines as name -> value ("U00 VOL_flags" and the like).
  std::map<std::string, uint64_t> read(const std::string& words = "") {
    std::istringstream text(run("pms read" + words));
    std::map<std::string, uint64_t> values;
    std::string line;
    while (std::getline(text, line)) {
      size_t last = line.rfind(' ');
      EXPECT_NE(last, std::string::npos) << line;
      if (last == std::string::npos) continue;
      values[line.substr(0, last)] = std::stoull(line.substr(last + 1));
    }
    return values;
  }
  Bytes reply(uint8_t options, uint32_t length) {
    zkhost::BmicResult r = zkhost::bmic_command(sim(), {0xA8, 0, uint32_t(options) << 8, 0, {}, length});
    EXPECT_TRUE(r.ok()) << r.command_status;
    return r.data;
  }
  static bool refused(const std::string& said) { return said.rfind("refused: command_status 4", 0) == 0; }
  zktest::HostVolume volume_;
};

TEST_F(PmsSystem, ACollectionCountsHostWritesAndIdleTime) {
  EXPECT_TRUE(refused(run("pms read")));
  EXPECT_TRUE(refused(run("pms start"))) << "no configuration yet";
  EXPECT_EQ(run("pms stop"), "ok\n");
  ASSERT_NO_FATAL_FAILURE(make_volume());
  EXPECT_TRUE(refused(run("pms read")));
  ASSERT_EQ(run("pms start"), "ok\n");
  EXPECT_TRUE(refused(run("pms start")));

  ASSERT_NO_FATAL_FAILURE(writes(100, 8));
  ASSERT_EQ(run("skip 10"), "ok\n");
  auto v = read();
  EXPECT_EQ(v["version"], 110u);
  EXPECT_EQ(v["length"], 22248u);
  // Ten seconds and more in tenths, each once-a-second step rounding its
  // share to the nearest tenth.
  EXPECT_GE(v["sample_interval"], 95u);
  // Ten seconds with nothing to do are idle time.
  EXPECT_LT(v["percent_busy"], 100u);
  EXPECT_GE(v["command_count"], 100u);
  EXPECT_GE(v["logical_request_count"], 100u);
  EXPECT_LE(v["percent_active"], 1000u);
  EXPECT_EQ(v["U00 VOL_logical_writes"], 100u);
  EXPECT_EQ(v["U00 VOL_sectors_written"], 100u);
  EXPECT_EQ(v["U00 VOL_non_seq_writes"], 99u);
  EXPECT_EQ(v["U00 VOL_write_reqs_by_size[0]"], 100u);
  EXPECT_EQ(v["U00 VOL_write_reqs_by_lba_zone[0]"], 100u);
  EXPECT_EQ(v["U00 VOL_flags"], 1u | pms_zone_shift(volume_.ld()->blocks_on_volume) << 1);
  EXPECT_EQ(v.count("U01 VOL_flags"), 0u);
  for (const char* d : {"D000", "D001", "D002"}) {
    EXPECT_EQ(v[std::string(d) + " PHYS_flags"], 3u) << d;
    EXPECT_GT(v[std::string(d) + " PHYS_write_requests"], 0u) << d;
    EXPECT_GE(v[std::string(d) + " PHYS_max_queue_depth"], 1u) << d;
  }
  EXPECT_EQ(v.count("D003 PHYS_flags"), 0u);

  auto v105 = read(" 105");
  EXPECT_EQ(v105["version"], 105u);
  EXPECT_EQ(v105["length"], 5848u);
  EXPECT_EQ(v105["U00 VOL_logical_writes"], 100u);
  EXPECT_EQ(v105.count("U00 VOL_flags"), 0u) << "past the 64 bytes a volume keeps";
  auto v109 = read(" 109");
  EXPECT_EQ(v109["version"], 109u);
  EXPECT_EQ(v109["length"], 7912u);
  EXPECT_EQ(v109["U00 VOL_coalesced_reqs"], 0u);
  EXPECT_EQ(v109.count("U00 VOL_write_reqs_by_size[0]"), 0u);

  // A reset starts a new period; the collection goes on.
  EXPECT_EQ(read(" reset")["U00 VOL_logical_writes"], 100u);
  EXPECT_EQ(read()["U00 VOL_logical_writes"], 0u);
  ASSERT_NO_FATAL_FAILURE(writes(3, 8));
  EXPECT_EQ(read()["U00 VOL_logical_writes"], 3u);
  EXPECT_EQ(run("pms stop"), "ok\n");
  EXPECT_TRUE(refused(run("pms read")));
}

TEST_F(PmsSystem, EachLayoutDescribesItself) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  ASSERT_EQ(run("pms start"), "ok\n");
  ASSERT_NO_FATAL_FAILURE(writes(5, 8));
  struct {
    uint8_t options;
    uint32_t version, length, volumes, volume_bytes, drives, sizes_word;
  } const layouts[] = {
      {0x0C, 110, 22248, 104, 320, 20584, 0x00340140},
      {0x08, 110, 22248, 104, 320, 20584, 0x00340140},
      {0x04, 109, 7912, 104, 96, 6248, 0x00340060},
      {0x00, 105, 5848, 88, 64, 4184, 0},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.version);
    Bytes b = reply(l.options, l.length);
    ASSERT_EQ(b.size(), l.length);
    EXPECT_EQ(le32(b, 4), l.version);
    EXPECT_EQ(le32(b, 8), 1u);  // volume mask
    EXPECT_EQ(le32(b, 72), l.length);
    EXPECT_EQ(le32(b, 76), 0x00200040u);
    EXPECT_EQ(le32(b, 80), l.volumes);
    EXPECT_EQ(le32(b, 84), l.drives);
    if (l.sizes_word) {
      EXPECT_EQ(le32(b, 88), 104u);
      EXPECT_EQ(le32(b, 100), l.sizes_word);
    }
    // U00's writes at the start of its record, U01's record empty, and the
    // drives' flags in theirs.
    EXPECT_EQ(le32(b, l.volumes), 5u);
    EXPECT_EQ(le32(b, l.volumes + l.volume_bytes), 0u);
    for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(le32(b, l.drives + 52 * d + 24), d < 3 ? 3u : 0u) << d;
    // The resource samples (current values before the first sampling step).
    EXPECT_GT(le32(b, 36), 0u);
    EXPECT_LE(le32(b, 36), 1127u);
    EXPECT_GT(le32(b, 40), 0u);
    EXPECT_LE(le32(b, 40), 1036u);
    EXPECT_GT(le32(b, 48), 0u);
    EXPECT_LE(le32(b, 48), le32(b, 44));
  }
}

TEST_F(PmsSystem, RawSumsCarryTheirWrapsAndPercentagesAreCapped) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  ASSERT_EQ(run("pms start"), "ok\n");
  {
    zkplat::KernelEntry in;
    pms_record.command_latency = 256;
    pms_latency_wraps = 1;
    pms_record.sample_interval = 1;
    pms_record.percent_busy = 0xF0000000;
    pms_record.percent_active = 0xF0000000;
    pms_record.percent_waiting_for_dma = 0xF0000000;
  }
  // Raw: (2^32 + 256) / 128; the accumulators as they are.
  auto raw = read(" raw");
  EXPECT_EQ(raw["command_latency"], 0x2000002u);
  EXPECT_GE(raw["percent_busy"], 0xF0000000u);
  // Averages: each percentage at its cap, and an average past 32 bits at
  // the largest value.
  {
    zkplat::KernelEntry in;
    pms_record.command_count = 1;
    pms_latency_wraps = 2;
  }
  auto v = read();
  EXPECT_EQ(v["percent_busy"], 100u);
  EXPECT_EQ(v["percent_active"], 1000u);
  EXPECT_EQ(v["command_latency"], 0xFFFFFFFFu);
  EXPECT_EQ(le32(reply(0x0C, 22248), 68), 1000u);  // percent_waiting_for_dma
}

TEST_F(PmsSystem, SumsPastThirtyTwoBitsStillAverage) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  ASSERT_EQ(run("pms start"), "ok\n");
  {
    zkplat::KernelEntry in;
    pms_record.sample_interval = 1000000;
    pms_timer_interrupts = 100000;
    pms_sample_sums[2] = 100000ull * 104000;  // free transfer sectors
    pms_record.percent_active = 0xFFFFF000;
    host_copy_wait_ticks = 0xFFFFF000;
  }
  ASSERT_EQ(run("skip 1"), "ok\n");
  {
    // 0x2000 counts later both have passed 32 bits.
    zkplat::KernelEntry in;
    pms_record.percent_active = 0x1000;
    host_copy_wait_ticks = 0x1000;
  }
  ASSERT_EQ(run("skip 1"), "ok\n");
  Bytes b = reply(0x0C, 22248);
  ASSERT_EQ(b.size(), 22248u);
  EXPECT_NEAR(le32(b, 44), 104000, 10);
  // (2^32 + 0x1000) counts over some 10^7: 429 tenths of a percent.
  EXPECT_EQ(le32(b, 24), 429u);
  EXPECT_EQ(le32(b, 68), 429u);
}

TEST_F(PmsSystem, ASlowDriveShowsInItsLatency) {
  ASSERT_NO_FATAL_FAILURE(make_volume());
  ASSERT_EQ(run("pms start"), "ok\n");
  ASSERT_EQ(run("latency 1 200"), "ok\n");
  // One block in each strip of the first rows: every drive holds data and parity.
  ASSERT_NO_FATAL_FAILURE(writes(6, 128));
  auto v = read();
  // 200 ms is 20,000 counts of the timer.
  EXPECT_GE(v["D001 PHYS_avg_request_latency"], 20000u);
  EXPECT_GE(v["D001 PHYS_max_request_latency"], 20000u);
  EXPECT_LT(v["D000 PHYS_avg_request_latency"], v["D001 PHYS_avg_request_latency"]);
  EXPECT_LT(v["D002 PHYS_avg_request_latency"], v["D001 PHYS_avg_request_latency"]);
  EXPECT_GE(v["U00 VOL_max_write_latency"], 20000u);
  EXPECT_GT(v["U00 VOL_avg_write_latency"], 0u);
  EXPECT_GE(v["command_latency"], 1u);
}

}  // namespace

namespace {

// The busy figure on a machine whose management processor polls every
// second: its polling is no load, host reads outstanding all the time are.
class PmsBusy : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::volume_machine(3, 64ull << 20, zkplat::Clock::kJump);
    o.machine.management = true;
    o.machine.mgmt_interval = 256;  // 1/256 s units: a second
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    ASSERT_NO_FATAL_FAILURE(volume_.make(sim(), "5", "0,1,2", 128, "16M"));
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("mgmt every 1"), "ok\n");
  }
  u32 busy() {
    OS_global_lock_guard g;
    return pms_calculate_percent_busy(&pms_record);
  }
  // Two reads held by slow drives for some twelve seconds.
  void host_reads_throughout() {
    for (const char* d : {"0", "1", "2"}) ASSERT_EQ(run(std::string("latency ") + d + " 12000"), "ok\n");
    ASSERT_EQ(run("submit " + volume_.address() + " read 0 8 2"), "submitted 2\n");
    std::string drained = run("drain");
    EXPECT_EQ(drained.find("error"), std::string::npos) << drained;
    for (const char* d : {"0", "1", "2"}) ASSERT_EQ(run(std::string("latency ") + d + " 0"), "ok\n");
  }
  zktest::HostVolume volume_;
};

TEST_F(PmsBusy, IsTheHostsLoadNotTheManagementProcessorsPolling) {
  struct Case {
    const char* what;
    bool collection;  // a statistics collection runs (the idle task counts tenths)
    bool host_io;
    u32 at_least, at_most;
  };
  const Case cases[] = {
      {"idle, outside a collection (the black box's figure)", false, false, 0, 5},
      {"host reads throughout, outside a collection", false, true, 90, 100},
      {"idle, in a collection", true, false, 0, 5},
      {"host reads throughout, in a collection", true, true, 90, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new period: the stop clears the record, a start clears it again
    // (the second of the command itself is busy).
    ASSERT_EQ(run("pms stop"), "ok\n");
    if (c.collection) {
      ASSERT_EQ(run("pms start"), "ok\n");
    }
    if (c.host_io) {
      ASSERT_NO_FATAL_FAILURE(host_reads_throughout());
    } else {
      ASSERT_EQ(run("sleep 60"), "ok\n");
    }
    const u32 b = busy();
    EXPECT_GE(b, c.at_least);
    EXPECT_LE(b, c.at_most);
  }
  EXPECT_GE(sim().machine().management()->status().answered, 30u) << "the management processor polled";
}

}  // namespace
