// VERIFY (6), (10), (12) and (16) of a volume, sent as host commands: the
// checks before any read, the verify of the medium through the volume's
// read path under a stripe lock, how a read's outcome is reported, and that
// every buffer and request it took goes back.
#include <atomic>

#include "emulation_fixture.h"
#include "resource/mem.h"
#include "resource/request_pools.h"

namespace {

using namespace emultest;

Bytes verify10(uint32_t lba, uint16_t count, uint8_t byte1 = 0, uint8_t group = 0) {
  Bytes b = {0x2F, byte1};
  for (uint8_t x : be32(lba)) b.push_back(x);
  b.push_back(group);
  b.push_back(static_cast<uint8_t>(count >> 8));
  b.push_back(static_cast<uint8_t>(count));
  b.push_back(0);
  return b;
}
Bytes verify12(uint32_t lba, uint32_t count) {
  Bytes b = {0xAF, 0};
  for (uint8_t x : be32(lba)) b.push_back(x);
  for (uint8_t x : be32(count)) b.push_back(x);
  b.push_back(0);
  b.push_back(0);
  return b;
}
Bytes verify16(uint64_t lba, uint32_t count, uint8_t group = 0) {
  Bytes b = {0x8F, 0};
  for (uint8_t x : be32(static_cast<uint32_t>(lba >> 32))) b.push_back(x);
  for (uint8_t x : be32(static_cast<uint32_t>(lba))) b.push_back(x);
  for (uint8_t x : be32(count)) b.push_back(x);
  b.push_back(group);
  b.push_back(0);
  return b;
}

class Verify : public EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    hold_background();
    add_volume(1, 1 << 22);
    drives_ = std::make_unique<zktest::VolumeDrives>(kernel());
  }
  void TearDown() override {
    if (current_lockup_code || kernel().fatal().happened()) drives_->keep_after_lockup();
    zktest::stop_machine_then(drives_, false, [this] { EmulationTest::TearDown(); });
  }
  // Sends a VERIFY and checks that it left nothing taken behind. The host
  // driver's own commands may hold a buffer or a request when the counts are
  // taken and give it back during the verify, so the counts must come back to
  // at least what they were.
  Reply verify(const Bytes& cdb, uint32_t buffer = 0, const Bytes& out = {}) {
    u32 xrram = XRRAM_Avail();
    u32 logicals = logical_requests_available();
    Reply r = command(volume_lun(1), cdb, buffer, 1, out);
    EXPECT_TRUE(eventually([&] { return XRRAM_Avail() >= xrram && logical_requests_available() >= logicals; }))
        << "transfer buffers or logical requests were not given back: " << XRRAM_Avail() << " of " << xrram
        << " buffer bytes, " << logical_requests_available() << " of " << logicals << " requests";
    EXPECT_EQ(locked_stripes, 0u) << "a stripe lock was left held";
    return r;
  }
  std::unique_ptr<zktest::VolumeDrives> drives_;  // drives 0 and 1 hold the volumes
};

// Refused before anything is read.
TEST_F(Verify, ChecksBeforeReading) {
  add_volume(2, 1000, VOL_STATE_FAILED);
  add_volume(3, 1000, VOL_STATE_RPI_PENDING);
  add_volume(4, 1000, VOL_STATE_UNUSED);
  struct Case {
    const char* what;
    Lun lun;
    Bytes cdb;
    uint8_t key, asc, ascq;
  };
  const uint32_t too_many = XRRAM_SZ / 8192 + 1;
  const Case cases[] = {
      {"past the end", volume_lun(1), verify10((1 << 22) - 4, 5), 5, 0x21, 0},
      {"starting past the end", volume_lun(1), verify16((1ull << 22) + 1, 0), 5, 0x21, 0},
      {"address wraps", volume_lun(1), verify16(~0ull - 1, 4), 5, 0x21, 0},
      {"group number", volume_lun(1), verify10(0, 8, 0, 0x01), 5, 0x24, 0},
      {"group number, 16-byte", volume_lun(1), verify16(0, 8, 0x01), 5, 0x24, 0},
      {"protection", volume_lun(1), verify10(0, 8, 0x20), 5, 0x24, 0},
      {"more than the transfer memory allows", volume_lun(1), verify12(0, too_many), 5, 0x24, 0},
      {"failed volume", volume_lun(2), verify10(0, 8), 4, 0x3E, 0x01},
      {"parity initialisation pending", volume_lun(3), verify10(0, 8), 2, 0x04, 0x04},
      {"unused volume", volume_lun(4), verify10(0, 8), 5, 0x25, 0},
      {"no such volume", volume_lun(30), verify10(0, 8), 5, 0x25, 0},
      {"the controller LUN", controller_lun(), verify10(0, 8), 5, 0x20, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    u32 mapped = drives_->mappings();
    Reply r = command(k.lun, k.cdb, 0);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.command_status, CMD_TARGET_STATUS);
    EXPECT_EQ(r.key(), k.key);
    EXPECT_EQ(r.asc(), k.asc);
    EXPECT_EQ(r.ascq(), k.ascq);
    EXPECT_EQ(drives_->mappings(), mapped) << "nothing is read";
  }
}

TEST_F(Verify, NothingToVerifySucceedsWithoutReading) {
  u32 mapped = drives_->mappings();
  for (const Bytes& cdb : {verify10(100, 0), verify16(1 << 22, 0), Bytes{0x13, 0, 0, 0, 0, 0}}) {
    Reply r = verify(cdb);
    EXPECT_EQ(r.command_status, CMD_SUCCESS);
  }
  EXPECT_EQ(drives_->mappings(), mapped);
}

// Verifying the medium reads the whole range once through the volume's own
// read path, holding a stripe lock, after dropping the range from the cache.
TEST_F(Verify, MediumIsReadOnceUnderAStripeLock) {
  struct Case {
    const char* what;
    Bytes cdb;
    uint64_t lba;
  };
  const Case cases[] = {
      {"10-byte", verify10(0x1234, 64), 0x1234},
      {"12-byte", verify12(0x20000, 300), 0x20000},
      {"16-byte", verify16(0x3FFF00, 0x100), 0x3FFF00},
      // VERIFY (6) carries address bits where the others carry BYTCHK: it
      // reads the medium and never asks the host for data.
      {"6-byte with high address bits", {0x13, 0x06, 0x00, 0x10, 8, 0}, 0x60010},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    u32 mapped = drives_->mappings();
    u32 locked = drives_->locked_commands();
    u32 sent = drives_->adapter().sent_count();
    Reply r = verify(k.cdb);
    EXPECT_EQ(r.command_status, CMD_SUCCESS);
    EXPECT_EQ(drives_->mappings(), mapped + 1);
    EXPECT_EQ(drives_->last().logical_block, k.lba);
    EXPECT_EQ(drives_->last().request_type & 0x2010000u, 0x2010000u) << "a volume read its issuer waits for";
    EXPECT_GT(drives_->locked_commands(), locked);
    EXPECT_EQ(drives_->locked_commands() - locked, drives_->adapter().sent_count() - sent) << "every read locked";
  }
}

// A read that recovered ends the command with RECOVERED ERROR, one that
// failed with MEDIUM ERROR; a compare that cannot start for want of a read
// never compares. A failed read comes back from drive error recovery as not
// regenerated (0x84, the retry bit with it) on this RAID 0 volume: it goes
// back to the verify, asleep on the PARSE task, and ends the command once,
// not resubmitted to that task's retry list.
TEST_F(Verify, ReadOutcomes) {
  struct Case {
    uint8_t read_status;
    Bytes cdb;
    uint8_t key, asc;
  };
  const Case cases[] = {
      {2, verify10(8, 16), 1, 0x18},
      {4, verify10(8, 16), 3, 0x11},        // the read ends with 0x84
      {4, verify10(8, 16, 0x06), 3, 0x11},  // one host block against every block: the first read fails
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "read status " << +k.read_status << " byte 1 " << +k.cdb[1]);
    drives_->complete_with(k.read_status);
    u32 mapped = drives_->mappings();
    Reply r = verify(k.cdb, k.cdb[1] ? 512 : 0, k.cdb[1] ? Bytes(512, 0x5A) : Bytes{});
    EXPECT_EQ(r.command_status, CMD_TARGET_STATUS);
    EXPECT_EQ(r.key(), k.key);
    EXPECT_EQ(r.asc(), k.asc);
    EXPECT_EQ(r.ascq(), 0);
    EXPECT_EQ(drives_->mappings(), mapped + 1) << "the first read ends the command";
    EXPECT_EQ(drives_->last().logical_block, 8u);
  }
}

// Comparing needs the host's data: a host buffer that holds less than the
// CDB asks to compare is refused before anything is read.
TEST_F(Verify, CompareWithTooLittleHostDataIsRefused) {
  struct Case {
    uint8_t byte1;
    uint32_t buffer;
  };
  const Case cases[] = {{0x02, 16 * 512 - 1}, {0x02, 0}, {0x06, 511}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "byte 1 " << +k.byte1 << " buffer " << k.buffer);
    u32 mapped = drives_->mappings();
    Reply r = verify(verify10(0, 16, k.byte1), k.buffer, Bytes(k.buffer, 0x11));
    EXPECT_EQ(r.command_status, CMD_TARGET_STATUS);
    EXPECT_EQ(r.key(), 5);
    EXPECT_EQ(r.asc(), 0x24);
    EXPECT_EQ(drives_->mappings(), mapped);
  }
}

// A compare reads each range and checks it against the host's data: equal
// data verify, one differing byte is a miscompare; with BYTCHK 3 the one
// host block is held against every block read.
TEST_F(Verify, CompareFindsEqualAndDifferingData) {
  static uint8_t fill;
  drives_->after_read = [](logical_request* read) {
    const sg_descriptor& d = read->simple_array[0];
    auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d.address_low | uint64_t{d.address_high} << 32));
    std::memset(p, fill, d.count);
  };
  struct Case {
    const char* what;
    uint8_t byte1, read_fill;
    Bytes host;
    uint8_t key, asc;
    uint32_t reads;
  };
  Bytes differing(4 * 512, 0x3C);
  differing[3 * 512 + 7] = 0x3D;
  const Case cases[] = {
      {"every block equal", 0x02, 0x3C, Bytes(4 * 512, 0x3C), 0, 0, 1},
      {"one byte differs", 0x02, 0x3C, differing, 0x0E, 0x1D, 1},
      {"one host block against each block", 0x06, 0x3C, Bytes(512, 0x3C), 0, 0, 4},
      {"one host block differs from the first read", 0x06, 0x3D, Bytes(512, 0x3C), 0x0E, 0x1D, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fill = k.read_fill;
    u32 mapped = drives_->mappings();
    Reply r = verify(verify10(40, 4, k.byte1), static_cast<uint32_t>(k.host.size()), k.host);
    if (k.key == 0) {
      EXPECT_EQ(r.command_status, CMD_SUCCESS);
    } else {
      EXPECT_EQ(r.command_status, CMD_TARGET_STATUS);
      EXPECT_EQ(r.key(), k.key);
      EXPECT_EQ(r.asc(), k.asc);
    }
    EXPECT_EQ(drives_->mappings(), mapped + k.reads);
  }
  drives_->after_read = nullptr;
}

}  // namespace
