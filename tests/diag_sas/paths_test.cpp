// The SAS link test on a drive with two paths: its blocks are kept once,
// the pattern goes out and comes back on each path in turn, the blocks go
// back, and the drive keeps its path bitmap. On the SAS link tests'
// adapter, with a drive that stores what it is written; the test runs in
// the PARSE task.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "diag/diag.h"
#include "sas_link/sas_link_fixture.h"

namespace {

constexpr u32 kDrive = 5;
constexpr u64 kCapacity = 200000;
constexpr u64 kFirst = kCapacity - 65568;

class SasPaths : public sas_link::SasLink {
 protected:
  struct Sent {
    u8 op;
    u64 handle;
    bool operator==(const Sent&) const = default;
  };

  void SetUp() override {
    SasLink::SetUp();
    for (u32 d = 0; d < MAX_DRIVES; ++d) drive_params[d].drive_present = 0;
    adapter_->add_drive(kDrive, PAL_DEVICE_SAS);
    drive_params[kDrive].capacity = kCapacity;
    PALDeviceInfo_t& e = PALMGR.PALDeviceInfo[kDrive];
    e.Path[2] = e.Path[0];
    e.Path[2].Handle = 0x300;
    e.NumPaths = 2;
    e.PathMap = 0x5;
    pPALMGR = &PALMGR;
    auto others = adapter_->responder;
    adapter_->responder = [this, others](physical_request* r) {
      if (r->actual_drive != kDrive) return others(r);
      answer(r);
    };
  }

  // READ and WRITE (10) on the blocks kept in `blocks_`.
  void answer(physical_request* r) {
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back({r->cdb[0], r->PALPhyReq.Handle});
    const u64 lba = u64(r->cdb[2]) << 24 | u64(r->cdb[3]) << 16 | u64(r->cdb[4]) << 8 | r->cdb[5];
    const physical_transfer_block& t = r->physical_transfer;
    u64 block = lba;
    u32 in_block = 0;
    for (u32 i = 0; i < t.sg_count; ++i) {
      auto* at = reinterpret_cast<u8*>(static_cast<uintptr_t>(u64(t.sg_ptr[i].address_high) << 32 | t.sg_ptr[i].address_low));
      for (u32 k = 0; k < t.sg_ptr[i].count; ++k) {
        auto& b = blocks_[block];
        if (b.empty()) b.assign(512, static_cast<u8>(block));
        if (r->cdb[0] == 0x2A)
          b[in_block] = at[k];
        else
          at[k] = b[in_block];
        if (++in_block == 512) in_block = 0, ++block;
      }
    }
    r->driver_status = 0;
    r->iop_error = 0;
    r->iop_scsi_status = 0;
  }

  std::mutex mu_;
  std::vector<Sent> sent_;
  std::map<u64, std::vector<u8>> blocks_;
};

TEST_F(SasPaths, EachPathIsTestedAndTheDriveKeepsItsDataAndBitmap) {
  u32 code = 99;
  run([&] { code = PatternTest(1, 16, 1); });
  EXPECT_EQ(code, 0u);
  const u64 one = 0x100 + kDrive, two = 0x300;
  EXPECT_EQ(sent_, (std::vector<Sent>{{0x28, one}, {0x2A, one}, {0x28, one}, {0x2A, two}, {0x28, two}, {0x2A, two}}));
  for (u64 b = kFirst; b < kFirst + 16; ++b) EXPECT_EQ(blocks_[b], std::vector<u8>(512, static_cast<u8>(b))) << b;
  EXPECT_EQ(blocks_.size(), 16u) << "only the test blocks";
  EXPECT_EQ(PALMGR.PALDeviceInfo[kDrive].PathMap, 0x5);
  EXPECT_EQ(PALMGR.PALDeviceInfo[kDrive].ActivePath, 2) << "left on the last path tested";
}

}  // namespace
