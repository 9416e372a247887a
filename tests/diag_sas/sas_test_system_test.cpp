// The SAS link tests as a management tool runs them: test lists queued
// through the diagnostics pass-through, the records read back, the drives'
// faults turned into the tests' codes, and the blocks the tests write
// holding the drives' own data again afterwards, also under host writes to
// volumes over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "media/medium.h"
#include "pal/palmgr.h"
#include "support/diag_passthru.h"
#include "support/sim_fixture.h"
#include "support/volume_system.h"

namespace {

using zktest::Bytes;

constexpr uint64_t kReserved = 65536, kTestBlocks = 16;

class SasTest : public zktest::SimTest {
 protected:
  void start(int drives, uint64_t size) {
    zkhost::SimOptions o = zktest::memory_machine();
    o.machine.drives = drives;
    o.machine.drive_size = size;
    ASSERT_EQ(boot(o), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
  }
  static Bytes entry(uint8_t id, uint16_t sub, uint32_t iter) { return zktest::diag_entry(id, sub, iter); }
  // Queues the entries and waits for the list; the records it left, four
  // bytes each ({TestID, code, SubTestID}).
  std::vector<Bytes> run_list(const std::vector<Bytes>& entries) {
    std::string said = run(zktest::diag_queue(entries));
    EXPECT_NE(said.find("command_status 0 "), std::string::npos) << said;
    said = run(zktest::passthru(zktest::diag_cdb(0x26, 0xD3, 0), "in " + std::to_string(36 * entries.size())));
    const Bytes data = zktest::parse_passthru(said).data;
    std::vector<Bytes> records;
    for (size_t at = 0; at + 36 <= data.size(); at += 36)
      records.push_back(Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at) + 4));
    return records;
  }
  static Bytes record(uint8_t id, uint8_t code, uint16_t sub) { return {id, code, uint8_t(sub), uint8_t(sub >> 8)}; }
  size_t seen(const std::string& text) { return kernel().klog().count(text); }

  zksim::Medium& medium(int drive) { return *sim().machine().medium_on_port(drive); }
  // The first block the tests write on a drive.
  uint64_t test_block(int drive) { return medium(drive).blocks() - (2 * kTestBlocks + kReserved); }
  Bytes area(int drive) {
    Bytes b(kTestBlocks * 512);
    medium(drive).read(test_block(drive), kTestBlocks, b.data());
    return b;
  }
  // Fills each drive's test blocks with data of its own; returns them.
  std::vector<Bytes> fill_areas(int drives, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Bytes> kept;
    for (int d = 0; d < drives; ++d) {
      Bytes b(kTestBlocks * 512);
      for (auto& x : b) x = static_cast<uint8_t>(random());
      medium(d).write(test_block(d), kTestBlocks, b.data());
      kept.push_back(b);
    }
    return kept;
  }
};

TEST_F(SasTest, PassesAndDriveFaultsEndTheRunWithTheirCode) {
  start(4, 128ull << 20);
  const std::string block = std::to_string(test_block(0));
  // The corrupt command refuses what it cannot do.
  EXPECT_EQ(run("corrupt 0"), "error: usage: corrupt DRIVE LBA\n");
  EXPECT_EQ(run("corrupt 9 0"), "error: no drive on port 9\n");
  EXPECT_EQ(run("corrupt 0 262144"), "error: the drive on port 0 has 262144 blocks\n");
  struct Case {
    const char* name;
    std::string fault;    // a simulator command, or empty
    std::vector<Bytes> list;
    std::vector<Bytes> records;
    const char* failed;   // the failed drive's line, or null
  };
  const Case cases[] = {
      {"every pattern passes", "",
       {entry(12, 1, 1), entry(12, 2, 1), entry(12, 4, 1), entry(12, 8, 1), entry(12, 16, 1), entry(8, 2, 0)},
       {record(12, 0, 1), record(12, 0, 2), record(12, 0, 4), record(12, 0, 8), record(12, 0, 16), record(8, 0, 2)},
       nullptr},
      {"a block that cannot be read", "inject 0 " + block + " 1 read", {entry(12, 1, 1)}, {record(12, 134, 1)},
       "FAILED: Write/Read/Compare to D000 [SN:ZKSIMDRV0000] path = 1"},
      {"a block that cannot be written", "inject 1 " + std::to_string(test_block(1) + 3) + " 1 write",
       {entry(12, 4, 2)}, {record(12, 133, 4)}, "FAILED: Write/Read/Compare to D001 [SN:ZKSIMDRV0001] path = 1"},
      {"a block that reads back wrong", "corrupt 2 " + std::to_string(test_block(2) + 15), {entry(8, 2, 0)},
       {record(8, 135, 2)}, "FAILED: Write/Read/Compare to D002 [SN:ZKSIMDRV0002] path = 1"},
      {"invalid sub-tests", "", {entry(12, 3, 1), entry(8, 1, 0)}, {record(12, 255, 3), record(8, 255, 1)},
       nullptr},
  };
  // A drive without a path bitmap is tested on path 0, and keeps its bitmap.
  PALMGR.PALDeviceInfo[3].PathMap = 0;
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> kept = fill_areas(4, seed++);
    if (!c.fault.empty()) {
      ASSERT_EQ(run(c.fault), "ok\n");
    }
    const size_t failed_lines = seen("FAILED: Write/Read/Compare"), results = seen("SAS Pattern Test, error =");
    EXPECT_EQ(run_list(c.list), c.records);
    // What every drive returns there is what it returned before (a block
    // that cannot be read, once it can again).
    const bool unreadable = c.fault.find(" read") != std::string::npos;
    auto same_areas = [&] {
      for (int d = 0; d < 4; ++d) EXPECT_EQ(area(d), kept[d]) << "D" << d;
    };
    if (!unreadable) same_areas();
    if (c.failed) {
      EXPECT_EQ(seen(c.failed), 1u);
      char line[64];
      snprintf(line, sizeof line, "FAILED: SAS Pattern Test, error = %u (0x%02X)", c.records[0][1], c.records[0][1]);
      EXPECT_TRUE(klog_has(line)) << line;
    } else {
      EXPECT_EQ(seen("FAILED: Write/Read/Compare"), failed_lines);
    }
    if (!c.fault.empty()) run("clear " + c.fault.substr(c.fault.find(' ') + 1, 1));
    if (unreadable) same_areas();
    if (c.records[0][1] == 255) {
      EXPECT_EQ(seen("SAS Pattern Test, error ="), results) << "no pass or fail line";
    }
  }
  EXPECT_TRUE(klog_has("JTPAT Test"));
  EXPECT_TRUE(klog_has("Random Test"));
  EXPECT_TRUE(klog_has("JTPAT and Random Test"));
  EXPECT_TRUE(klog_has("D10.2 High Frequency Test"));
  EXPECT_TRUE(klog_has("JTPAT and D10.2 Test"));
  EXPECT_TRUE(klog_has("PASSED: SAS Pattern Test, error = 0 (0x00)"));
  EXPECT_TRUE(klog_has("Invalid SAS Pattern Test: 0x0003"));
  EXPECT_TRUE(klog_has("Invalid SAS Test: 0x0001"));
  EXPECT_EQ(PALMGR.PALDeviceInfo[3].PathMap, 0);
}

TEST_F(SasTest, WithoutDrivesBothTestsFindNoDrive) {
  start(0, 128ull << 20);
  EXPECT_EQ(run_list({entry(8, 2, 0), entry(12, 1, 1)}), (std::vector<Bytes>{record(8, 132, 2), record(12, 132, 1)}));
  EXPECT_EQ(seen("FAILED: SAS Pattern Test, error = 132 (0x84)"), 2u);
}

TEST_F(SasTest, DrivesBeyondThirtyTwoBitBlockNumbersTakeSixteenByteCommands) {
  // 2 TiB and 1 GiB: the test blocks lie above block 0xFFFFFFFF.
  start(1, (2049ull << 30));
  const uint64_t block = test_block(0);
  ASSERT_GT(block, 0xFFFFFFFFull);
  // A ten-byte command would reach the block of the low 32 bits.
  ASSERT_EQ(run("corrupt 0 " + std::to_string(block & 0xFFFFFFFF)), "ok\n");
  EXPECT_EQ(run_list({entry(12, 1, 1)}), std::vector<Bytes>{record(12, 0, 1)});
  ASSERT_EQ(run("corrupt 0 " + std::to_string(block)), "ok\n");
  EXPECT_EQ(run_list({entry(12, 1, 1)}), std::vector<Bytes>{record(12, 135, 1)});
}

TEST_F(SasTest, HostWritesToVolumesOverTheTestBlocksSurviveTheTest) {
  // Drives of 48 MiB: the volumes' last rows hold the test blocks. A RAID 5
  // volume, whose host requests always lock their rows (its drives tested
  // first, while the host's writes are still queued), and a RAID 1 volume,
  // whose host requests lock rows only for the background's unit.
  start(6, 48ull << 20);
  struct Volume {
    const char* level;
    const char* drives;
    const char* blocks;
    std::vector<int> members;
    zktest::HostVolume v;
    uint64_t lo = 0, hi = 0;
  };
  Volume vols[] = {{"5", "0,1,2,3", "98304", {0, 1, 2, 3}, {}}, {"1", "4,5", "32768", {4, 5}, {}}};
  std::mt19937 seeds(7);
  for (Volume& u : vols) {
    u.v.make(sim(), u.level, u.drives, 8, u.blocks);
    if (HasFatalFailure()) return;
    logical_data* ld = u.v.ld();
    ASSERT_GE(ld->drive_offset + ld->blocks_per_drive, test_block(u.members[0]) + kTestBlocks)
        << "the volume ends below them";
    // The volume's blocks on the rows around the test blocks, written once.
    const uint64_t row = (test_block(u.members[0]) - ld->drive_offset) / 8;
    u.lo = (row - 4) * ld->blocks_per_row;
    u.hi = std::min<uint64_t>((row + 6) * ld->blocks_per_row, ld->blocks_on_volume);
    for (uint64_t at = u.lo; at < u.hi; at += 8) ASSERT_TRUE(u.v.write(at, 8, seeds()));
  }
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  // Written again by commands still in the drives' queues when the test
  // starts.
  for (int d = 0; d < 6; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 20"), "ok\n");
  uint32_t seed = 0;  // `submit` fills command k's byte i with k + i / 512 + i
  for (Volume& u : vols)
    for (uint64_t at = u.lo; at < u.hi; at += 8, ++seed) {
      ASSERT_EQ(run("submit " + u.v.address() + " write " + std::to_string(at) + " 8"), "submitted 1\n");
      for (uint32_t i = 0; i < 8 * 512; ++i) u.v.image()[at * 512 + i] = static_cast<uint8_t>(seed + i / 512 + i);
    }
  EXPECT_EQ(run_list({entry(12, 1, 8)}), std::vector<Bytes>{record(12, 0, 1)});
  const std::string drained = run("drain");
  EXPECT_NE(drained.find("status"), std::string::npos) << drained;
  for (const char* bad : {"no answer", "status 1", "status 2", "status 3", "status 4"})
    EXPECT_EQ(drained.find(bad), std::string::npos) << drained;
  for (int d = 0; d < 6; ++d) run("latency " + std::to_string(d) + " 0");
  for (Volume& u : vols) {
    SCOPED_TRACE(u.level);
    EXPECT_TRUE(u.v.reads_back(u.lo, u.hi - u.lo));
    // Each row's parity still matches its data; the mirror its copy.
    for (uint64_t b = test_block(u.members[0]); b < test_block(u.members[0]) + kTestBlocks; ++b) {
      Bytes x(512, 0);
      for (int d : u.members) {
        Bytes m = u.v.media(static_cast<uint8_t>(d), b, 1);
        for (size_t i = 0; i < 512; ++i) x[i] ^= m[i];
      }
      EXPECT_EQ(x, Bytes(512, 0)) << "block " << b;
    }
  }
}

}  // namespace
