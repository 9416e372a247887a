// Rapid parity initialisation as the drives receive it: the commands the
// background task and the completion path send a RAID 5's members, seen at
// the drive adapter, for each kind a member may take (UNMAP with its
// parameter list, WRITE SAME (10) and (16) of one zero block, plain WRITEs
// of the shared zero buffer), and that together they cover every member's
// data area exactly once. The members are drives of a test adapter whose
// capabilities the test sets, as the probe at bring-up would.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "bkgnd/rpi.h"
#include "bmic/bmic_services.h"
#include "ris/ris_services.h"
#include "emulation/emulation_fixture.h"
#include "os/os.h"
#include "resource/physical_request.h"
#include "support/test_adapter.h"
#include "zkplat/threads.h"

namespace {

using emultest::Bytes;

constexpr u64 kStart = 4096, kBlocks = 40000;

uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// One command as the drive got it.
struct Got {
  Bytes cdb;
  Bytes data;  // the first bytes of its data (the UNMAP list, the WRITE SAME block)
  u32 pieces = 0;
  u32 bytes = 0;
};

class RpiAtTheAdapter : public emultest::EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    adapter_ = std::make_unique<zktest::TestAdapter>();
    adapter_->on_send = [this](physical_request* r) { sent(r); };
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
    for (u32 d = 0; d < 4; ++d) adapter_->add_drive(d);
  }
  void TearDown() override {
    zktest::stop_machine_then(adapter_, current_lockup_code || kernel().fatal().happened(),
                              [this] { EmulationTest::TearDown(); });
  }

  void sent(physical_request* r) {
    if (r->originator_code != ORIG_RPI) return;
    Got g;
    g.cdb.assign(r->cdb, r->cdb + r->cdb_length);
    const physical_transfer_block& t = r->physical_transfer;
    g.pieces = t.sg_count;
    g.bytes = t.bytes_to_transfer;
    if (t.sg_count) {
      const sg_descriptor& e = t.sg[0];
      auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(e.address_low | uint64_t{e.address_high} << 32));
      g.data.assign(p, p + std::min<u32>(e.count, 512));
    }
    std::lock_guard lk(mu_);
    got_[r->actual_drive].push_back(g);
  }

  std::unique_ptr<zktest::TestAdapter> adapter_;
  std::mutex mu_;
  std::map<u32, std::vector<Got>> got_;
};

// Drive 0 unmaps, drive 1 takes WRITE SAME (10), drive 2 WRITE SAME (16)
// (its capacity needs 64-bit block numbers), drive 3 plain writes.
TEST_F(RpiAtTheAdapter, EachMemberGetsItsKindOfCommandOverItsWholeDataArea) {
  {
    zkplat::KernelEntry in;
    const u8 support[4] = {2, 1, 1, 0};
    for (u32 d = 0; d < 4; ++d) {
      drive_parms* p = drive_record(d);
      p->support_flags = support[d];
      p->capacity = d == 2 ? 1ull << 33 : 1ull << 22;
      p->block_size = 512;
    }
    logical_data& ld = add_volume(0, kBlocks * 3);
    ld.fault_tolerance = FT_RAID5;
    ld.drive_count = 4;
    ld.primary_drive_count = 4;
    for (u8 d = 0; d < 4; ++d) {
      ld.drive_list[d] = d;
      ld.unit_drive_state[d] = DRIVE_OK;
    }
    ld.drive_offset = kStart;
    ld.blocks_per_drive = kBlocks;
    RPI_init();
    RPI_handle_unit_request(0);
  }
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("RPI for unit U00 has been completed"); }));
  std::lock_guard lk(mu_);
  const uint8_t opcode[4] = {0x42, 0x41, 0x93, 0x2A};
  for (u32 d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    const std::vector<Got>& cmds = got_[d];
    ASSERT_FALSE(cmds.empty());
    u64 next = kStart;
    for (const Got& g : cmds) {
      ASSERT_EQ(g.cdb[0], opcode[d]);
      u64 block = 0, count = 0;
      switch (g.cdb[0]) {
        case 0x42:  // the list: data length 22, descriptor length 16, one descriptor
          ASSERT_EQ(g.cdb.size(), 10u);
          EXPECT_EQ(be(&g.cdb[7], 2), 24u);
          ASSERT_EQ(g.bytes, 24u);
          EXPECT_EQ(be(&g.data[0], 2), 22u);
          EXPECT_EQ(be(&g.data[2], 2), 16u);
          block = be(&g.data[8], 8);
          count = be(&g.data[16], 4);
          break;
        case 0x41:
          ASSERT_EQ(g.cdb.size(), 10u);
          block = be(&g.cdb[2], 4);
          count = be(&g.cdb[7], 2);
          break;
        case 0x93:
          ASSERT_EQ(g.cdb.size(), 16u);
          block = be(&g.cdb[2], 8);
          count = be(&g.cdb[10], 4);
          break;
        default:
          ASSERT_EQ(g.cdb.size(), 10u);
          block = be(&g.cdb[2], 4);
          count = be(&g.cdb[7], 2);
          EXPECT_EQ(g.bytes, count * 512);
          EXPECT_LE(count, 2048u);
          EXPECT_EQ(g.pieces, (g.bytes + 262143) / 262144) << "pieces of the 256 KiB zero buffer";
          break;
      }
      if (g.cdb[0] == 0x41 || g.cdb[0] == 0x93) {
        EXPECT_LE(count, 16384u);
        ASSERT_EQ(g.bytes, 512u) << "one block of data";
        EXPECT_EQ(g.cdb[1] & 0x08, 0) << "the block is sent, not assumed zero";
      }
      if (g.cdb[0] != 0x42) {
        for (uint8_t b : g.data) ASSERT_EQ(b, 0);
      }
      EXPECT_EQ(block, next) << "commands follow each other without gap or overlap";
      next = block + count;
    }
    EXPECT_EQ(next, kStart + kBlocks);
  }
  EXPECT_EQ(got_[0].size(), 1u) << "one UNMAP covers the whole area";
}

}  // namespace
