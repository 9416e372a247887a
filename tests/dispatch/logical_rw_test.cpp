// The volume read/write gate: its decisions on the configuration, the
// unit, the block range, the volume state, the unit's flags and its
// distribution mode, each with the sense the host gets; the first write
// after start-up and the never-accessed zones; the host counts; and the
// write cache's answers.
#include <vector>

#include "bkgnd/surface.h"
#include "cache/cache.h"
#include "dispatch_fixture.h"
#include "support/test_adapter.h"
#include "tasks/neighbour_services.h"

namespace {

using dispatch_test::DispatchTest;
using dispatch_test::expect_sense;
using dispatch_test::HostCommand;

using Bytes = std::vector<uint8_t>;

Bytes read10(uint32_t lba, uint16_t count) {
  return {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, uint8_t(count >> 8),
          uint8_t(count)};
}
Bytes write10(uint32_t lba, uint16_t count) {
  Bytes b = read10(lba, count);
  b[0] = 0x2A;
  return b;
}

class Gate : public DispatchTest {
 protected:

  // Parses a host command for `unit` (with a host buffer of `data_bytes`,
  // when given, else one that holds the blocks a READ(10), WRITE(10) or
  // READ(16) names) and runs it as the PARSE task would.
  HostCommand& run(uint8_t unit, const Bytes& cdb, uint32_t extra_type = 0, uint32_t data_bytes = 0) {
    commands_.push_back(std::make_unique<HostCommand>());
    HostCommand& c = *commands_.back();
    c.volume(unit);
    std::memset(c.cl()->CDB, 0, 16);
    std::copy(cdb.begin(), cdb.end(), c.cl()->CDB);
    if (!data_bytes) {
      const u8* b = c.cl()->CDB;
      uint32_t blocks = b[0] == 0x88                  ? uint32_t(b[10]) << 24 | b[11] << 16 | b[12] << 8 | b[13]
                        : b[0] == 0x28 || b[0] == 0x2A ? uint32_t(b[7]) << 8 | b[8]
                                                       : 0u;
      data_bytes = 512 * blocks;
    }
    if (data_bytes) c.data(1, data_bytes);
    logical_request* r = parse_ciss_request(c.record());
    EXPECT_NE(r, nullptr);
    if (!r) return c;
    r->request_type |= extra_type;
    execute_logical_request(r);
    return c;
  }

  std::vector<std::unique_ptr<HostCommand>> commands_;
};

struct GateCase {
  const char* name;
  std::function<void(logical_data&)> setup;
  uint8_t unit;
  Bytes cdb;
  bool mapped;
  uint8_t flags;          // error flags: the request's final Status bits
  uint16_t command_status;
  uint8_t key, asc, ascq;
  bool volume_state_sense;  // answered through the volume-state sense
};

void nothing(logical_data&) {}
std::function<void(logical_data&)> state(uint8_t s) {
  return [s](logical_data& ld) { ld.volume_state = s; };
}

const GateCase kCases[] = {
    {"no configuration", [](logical_data&) { global_ris = nullptr; }, 0, read10(0, 1), false, 0x10, 1, 5, 0x68, 0, false},
    {"volumes offline", [](logical_data&) { IoPathVars.volumes_offline = 1; }, 0, read10(0, 1), false, 0x10, 1, 5,
     0x68, 0, false},
    {"zero blocks", nothing, 0, read10(0, 0), false, 0x10, 1, 5, 0x21, 0, false},
    {"one block past the end", nothing, 0, read10(999, 2), false, 0x10, 1, 5, 0x21, 0, false},
    {"the last block", nothing, 0, read10(999, 1), true, 0, 0, 0, 0, 0, false},
    {"block number that wraps",
     nothing,
     0,
     {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1},
     false, 0x10, 1, 5, 0x21, 0, false},
    {"OK", state(VOL_STATE_OK), 0, read10(0, 1), true, 0, 0, 0, 0, 0, false},
    {"DEGRADED", state(VOL_STATE_DEGRADED), 0, read10(0, 1), true, 0, 0, 0, 0, 0, false},
    {"NEEDS_REBUILD", state(VOL_STATE_NEEDS_REBUILD), 0, read10(0, 1), true, 0, 0, 0, 0, 0, false},
    {"REBUILDING", state(VOL_STATE_REBUILDING), 0, read10(0, 1), true, 0, 0, 0, 0, 0, false},
    {"OVERHEATING", state(VOL_STATE_OVERHEATING), 0, read10(0, 1), true, 0, 0, 0, 0, 0, false},
    {"CRYPTO_REKEYING", state(VOL_STATE_CRYPTO_REKEYING), 0, read10(0, 1), true, 0, 0, 0, 0, 0, false},
    {"ERASING", state(VOL_STATE_ERASING), 0, write10(0, 1), false, 0x10, 1, 2, 0x04, 0x04, true},
    {"ERASING and ejected", [](logical_data& ld) { ld.volume_state = VOL_STATE_ERASING; ld.more_unit_flags = UNIT_FLAG_EJECTED; },
     0, read10(0, 1), false, 0x10, 1, 2, 0x04, 0x04, true},
    {"RPI_ONGOING", state(VOL_STATE_RPI_ONGOING), 0, read10(0, 1), false, 0x10, 1, 2, 0x04, 0x04, true},
    // A state with no sense of its own fails the command; the completion then
    // reports a medium error.
    {"EXPANDING", state(VOL_STATE_EXPANDING), 0, read10(0, 1), false, 0x04, 1, 3, 0x11, 0, true},
    {"FAILED", state(VOL_STATE_FAILED), 0, read10(0, 1), false, 0x04, 1, 4, 0x3E, 0x01, true},
    {"NOT_AVAILABLE and ejected",
     [](logical_data& ld) { ld.volume_state = VOL_STATE_NOT_AVAILABLE; ld.more_unit_flags = UNIT_FLAG_EJECTED; }, 0,
     read10(0, 1), false, 0x10, 1, 5, 0x68, 0, true},
    {"state above 23", state(VOL_STATE_CIPHERTEXT_LOCKOUT), 0, read10(0, 1), false, 0x04, 1, 3, 0x11, 0, true},
    {"write to a write-protected unit", [](logical_data& ld) { ld.more_unit_flags = UNIT_FLAG_WRITES_REFUSED; }, 0,
     write10(0, 1), false, 0x10, 1, 7, 0x27, 0, false},
    {"read of a unit refusing reads", [](logical_data& ld) { ld.more_unit_flags = UNIT_FLAG_READS_REFUSED; }, 0,
     read10(0, 1), false, 0x10, 1, 7, 0x30, 0, false},
    {"write to a unit refusing reads", [](logical_data& ld) { ld.more_unit_flags = UNIT_FLAG_READS_REFUSED; }, 0,
     write10(0, 1), true, 0, 0, 0, 0, 0, false},
    {"direct unit", [](logical_data& ld) { ld.data_dist_mode = DIST_DIRECT; }, 0, read10(0, 1), true, 0, 0, 0, 0, 0,
     false},
    {"parity groups",
     [](logical_data& ld) {
       ld.data_dist_mode = DIST_STRIPED_GROUPS;
       ld.fault_tolerance = 3;
       zktest::lay_out_raid0(ld, 3);
       ld.primary_drive_count = 2;
       ld.blocks_per_row = 2 * ld.distribution_factor;
       ld.parity_groups = 1;
       ld.drives_per_group = 3;
       ld.parity_drives_per_group = 1;
     },
     0, read10(0, 1), true, 0, 0, 0, 0, 0, false},
    {"unknown distribution mode", [](logical_data& ld) { ld.data_dist_mode = 3; }, 0, read10(0, 1), false, 0x10, 1,
     5, 0x68, 0, false},
    {"unknown RAID level", [](logical_data& ld) { ld.fault_tolerance = 7; }, 0, read10(0, 1), false, 0x10, 1, 5,
     0x68, 0, false},
};

TEST_F(Gate, DecisionTable) {
  bool state_sense = dispatch_test::volume_state_sense_present();
  for (const GateCase& t : kCases) {
    SCOPED_TRACE(t.name);
    logical_data& ld = configure(t.unit < 64 ? t.unit : 0);
    IoPathVars.volumes_offline = 0;
    t.setup(ld);
    u32 mapped_before = drives_->mappings();
    u32 counts_before = IoPathVars.active_host_read_count + IoPathVars.active_write_thru_count;
    HostCommand& c = run(t.unit, t.cdb);
    EXPECT_EQ(drives_->mappings() - mapped_before, t.mapped ? 1u : 0u);
    EXPECT_EQ(IoPathVars.active_host_read_count + IoPathVars.active_write_thru_count, counts_before);
    if (t.volume_state_sense && !state_sense) continue;
    EXPECT_EQ(c.record()->error_flags, t.flags);
    EXPECT_EQ(c.error().CommandStatus, t.command_status);
    if (t.command_status) expect_sense(c.error(), t.key, t.asc, t.ascq);
  }
}

// A volume number above 63 names no volume: it is refused before any
// per-volume record or count is touched.
TEST_F(Gate, VolumeNumbersAbove63AreRefusedBeforeAnyVolumeRecordIsUsed) {
  configure();
  for (uint8_t unit : {64, 70, 127}) {
    for (const Bytes& cdb : {read10(0, 1), write10(0, 1)}) {
      SCOPED_TRACE(int(unit));
      IoPathVars.host_io_seen = 0;
      u32 mapped = drives_->mappings();
      HostCommand& c = run(unit, cdb);
      EXPECT_EQ(IoPathVars.host_io_seen, 0);
      EXPECT_EQ(drives_->mappings(), mapped);
      EXPECT_EQ(c.record()->error_flags, LSTATUS_INVALID);
      EXPECT_EQ(c.error().CommandStatus, CMD_TARGET_STATUS);
      expect_sense(c.error(), 5, 0x25, 0);
    }
  }
  for (u32 count : IoPathVars.unit_host_requests) EXPECT_EQ(count, 0u);
}

TEST_F(Gate, ErasingVolumeTakesRequestsMarkedForTheErase) {
  configure().volume_state = VOL_STATE_ERASING;
  u32 before = drives_->mappings();
  HostCommand& c = run(0, write10(0, 1), RT_ERASE_ALLOWED);
  EXPECT_EQ(drives_->mappings(), before + 1);
  EXPECT_EQ(c.record()->error_flags, 0);
}

TEST_F(Gate, PhysicalDevicesGoToDirectAccessWithoutVolumeChecks) {
  zktest::TestAdapter adapter;
  adapter.set_mode(zktest::TestAdapter::Mode::Immediate);
  adapter.add_drive(3);
  HostCommand& c = run(0x83, read10(7, 1), 0, 512);
  ASSERT_TRUE(eventually([&] { return adapter.sent_count() == 1; }));
  EXPECT_EQ(adapter.last_sent().drive, 3u);
  EXPECT_EQ(adapter.last_sent().opcode, 0x28);
  EXPECT_EQ(adapter.last_sent().block, 7u);
  ASSERT_TRUE(eventually([&] { return c.record()->error_flags == 0 && logical_requests_available() == dispatch_test::idle_logicals; }));
}

// The drive is given no more of the host's memory than the host described:
// a host descriptor that holds the transfer is handed over for it, and one
// shorter than count x 512 bytes is refused with nothing sent (as for any
// volume, by parsing).
TEST_F(Gate, DirectAccessNeverReachesPastTheHostsDescriptor) {
  zktest::TestAdapter adapter;
  adapter.set_mode(zktest::TestAdapter::Mode::Immediate);
  adapter.add_drive(3);
  struct Case {
    uint32_t descriptor, blocks, most;
  };
  for (Case k : {Case{1024, 2, 1024}, Case{512, 2, 0}}) {
    SCOPED_TRACE(k.descriptor);
    std::atomic<uint32_t> described{~0u};
    adapter.on_send = [&](physical_request* r) {
      uint32_t n = 0;
      for (uint32_t i = 0; i < r->physical_transfer.sg_count; ++i) n += r->physical_transfer.sg_ptr[i].count;
      described = n;
    };
    commands_.push_back(std::make_unique<HostCommand>());
    HostCommand& c = *commands_.back();
    c.volume(0x83);
    std::memset(c.cl()->CDB, 0, 16);
    Bytes cdb = read10(7, uint16_t(k.blocks));
    std::copy(cdb.begin(), cdb.end(), c.cl()->CDB);
    c.data(1, k.descriptor);
    u32 sent = adapter.sent_count();
    logical_request* r = parse_ciss_request(c.record());
    if (k.most) {
      ASSERT_NE(r, nullptr);
      execute_logical_request(r);
      ASSERT_TRUE(eventually([&] { return described != ~0u; }));
      EXPECT_LE(described.load(), k.most);
    } else {
      // The host's error, answered by parsing.
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(c.error().CommandStatus, CMD_TARGET_STATUS);
      expect_sense(c.error(), 5, 0x24, 0);
      EXPECT_EQ(adapter.sent_count(), sent);
    }
    ASSERT_TRUE(eventually([&] { return logical_requests_available() == dispatch_test::idle_logicals; }));
    adapter.on_send = nullptr;
  }
}

// A unit's blocks are its own: they reach the mapper as the host gave them,
// up to the unit's size.
TEST_F(Gate, BlocksReachTheMapperAsGiven) {
  configure(0, 1000);
  run(0, read10(5, 2));
  EXPECT_EQ(drives_->last().logical_block, 5u);
  run(0, read10(998, 2));  // ends at the unit's end
  EXPECT_EQ(drives_->last().logical_block, 998u);
}

TEST_F(Gate, HostReadsAndWritesAreCountedWhileMapped) {
  configure();
  run(0, write10(0, 1));
  EXPECT_TRUE(drives_->last().request_type & RT_HOST_WRITE);
  run(0, read10(0, 1));
  EXPECT_TRUE(drives_->last().request_type & RT_HOST_READ);
  // Completion takes the counts back.
  EXPECT_EQ(IoPathVars.active_write_thru_count, 0u);
  EXPECT_EQ(IoPathVars.active_host_read_count, 0u);
  EXPECT_EQ(IoPathVars.unit_host_requests[0], 0u);
}

TEST_F(Gate, FirstWriteAfterStartupAndNeverAccessedZonesSaveTheConfiguration) {
  logical_data& ld = configure(0, 1000);  // zones of 64 blocks
  ld.clean_byte = 1;  // scanned clean: the write must make the scan start over
  surface_trigger_restart = 0;
  ASSERT_EQ(IoPathVars.first_write_seen, 0u);
  save_asked();

  run(0, write10(0, 1));  // no zones: only the first write saves
  EXPECT_TRUE(save_asked());
  EXPECT_EQ(ld.clean_byte, 0);
  EXPECT_EQ(surface_trigger_restart, 1);
  EXPECT_EQ(IoPathVars.first_write_seen, 1u);
  EXPECT_EQ(ld.write_count, 1u);
  run(0, write10(0, 1));
  EXPECT_FALSE(save_asked());

  ld.no_acc_yet_zones_write = 0x0006;
  ld.no_acc_yet_zones_read = 0x000E;
  run(0, write10(64, 1));  // zone 1
  EXPECT_TRUE(save_asked());
  EXPECT_EQ(ld.no_acc_yet_zones_write, 0x0004);
  EXPECT_EQ(ld.no_acc_yet_zones_read, 0x000C);
  EXPECT_EQ(ld.write_count, 1u);
  run(0, write10(64, 1));  // zone 1 again: nothing to clear
  EXPECT_FALSE(save_asked());

  run(0, read10(3 * 64, 1));  // zone 3 read for the first time
  EXPECT_EQ(ld.no_acc_yet_zones_read, 0x0004);
  EXPECT_TRUE(save_asked());
  run(0, read10(3 * 64, 1), RT_NO_ZONE_CHANGE);
  EXPECT_FALSE(save_asked());

  ld.save_on_every_write = 1;
  run(0, write10(0, 1));
  EXPECT_TRUE(save_asked());
}

}  // namespace
