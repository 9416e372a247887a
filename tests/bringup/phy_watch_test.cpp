// The phy watch on an expander behind the test adapter: each phy's error
// counters (SMP REPORT PHY ERROR LOG) against its baselines, the first
// errors reported once, a phy with more than ten new errors marked bad and
// its box marked for service, counters that went backwards taken as new
// baselines; the console's phy error test.
#include <array>
#include <cstring>

#include "bringup_fixture.h"
#include "encl/encl.h"
#include "encl/encl_services.h"
#include "pal/palmgr.h"
#include "raid/reset_recovery.h"

namespace {

constexpr u32 kExpander = 20;
constexpr u8 kBox = 3;

class PhyWatch : public bringup::BringUp {
 protected:
  void SetUp() override {
    BringUp::SetUp();
    adapter_->add_drive(kExpander, PAL_DEVICE_EXPANDER);
    PALDeviceInfo_t& e = PALMGR.PALDeviceInfo[kExpander];
    e.NumPhys = 3;
    drive_params[kExpander].drive_present = 0;
    drive_params[kExpander].non_disk_device_present = 1;
    drive_params[kExpander].box_index = kBox;
    std::memset(&mgmt_, 0, sizeof mgmt_);
    for (u32 p = 0; p < 3; ++p) {
      mgmt_.PhyKind[p] = PAL_PHY_KIND_DEVICE;
      mgmt_.PhyToIndex[p] = PAL_PHY_NO_INDEX;
      e.PhyToIndex[p] = PAL_PHY_NO_INDEX;
      mgmt_.Phy[p].InvalidDwordBase = 100;
      mgmt_.Phy[p].DisparityBase = 100;
    }
    PALMGR.MgmtDevice[kExpander] = &mgmt_;
    sas_enclosure[kBox].io_module[0].exp_chain[0] = kExpander;  // the box's IOM 0 holds this expander
    auto drives = adapter_->responder;
    adapter_->responder = [this, drives](physical_request* r) {
      if (r->actual_drive != kExpander || r->cdb[0] != SMP_OPCODE) return drives(r);
      u8 phy = r->cdb[9];
      ++reads_[phy];
      const sg_descriptor& d = r->physical_transfer.sg_ptr[0];
      auto* out = reinterpret_cast<u8*>(static_cast<uintptr_t>(uint64_t(d.address_high) << 32 | d.address_low));
      std::memset(out, 0, 28);
      out[0] = 0x41;
      out[1] = 0x11;
      out[9] = phy;
      put_be32(out + 12, counts_[phy][0]);
      put_be32(out + 16, counts_[phy][1]);
      r->driver_status = 0;
      r->iop_error = 0;
      r->iop_scsi_status = 0;
    };
  }
  void TearDown() override {
    PALMGR.MgmtDevice[kExpander] = nullptr;
    std::memset(&sas_enclosure[kBox], 0, sizeof sas_enclosure[kBox]);
    BringUp::TearDown();
  }

  static void put_be32(u8* p, u32 v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<u8>(v);
  }
  void sample() { ASSERT_GE(in_parse([] { check_phy_DWORD_errors(nullptr, nullptr); }), 0); }

  PALMgmtDevice mgmt_;
  std::array<std::array<u32, 2>, 3> counts_{};  // invalid DWORD, disparity, per phy
  std::array<u32, 3> reads_{};
};

TEST_F(PhyWatch, CountersAreJudgedAgainstTheirBaselines) {
  counts_[0] = {110, 100};  // ten more: reported, not bad
  counts_[1] = {100, 111};  // eleven more: reported, logged, bad
  counts_[2] = {40, 100};   // went backwards: a reset cleared it
  sample();
  EXPECT_EQ(said("First error(s) detected on expander D020, phy 0"), 1u);
  EXPECT_EQ(said("\tInvalid DWORD Count - Initial: 100\tCurrent: 110"), 1u);
  EXPECT_EQ(said("First error(s) detected on expander D020, phy 1"), 1u);
  EXPECT_EQ(said("\tDisparity Error Count - Initial: 100\tCurrent: 111"), 1u);
  EXPECT_EQ(said("D020, phy 2"), 0u) << "counters that went backwards tell nothing";
  EXPECT_EQ(mgmt_.Phy[2].InvalidDwordBase, 40u) << "they are the new baseline";
  EXPECT_EQ(mgmt_.Phy[2].DisparityBase, 100u);
  for (u32 b = 0; b < 16; ++b)
    EXPECT_EQ((sas_enclosure[b].flags & ENCL_FLAG_LINK_ERRORS) != 0, b == kBox) << "only the phy above ten marks the box";

  // The next sample: phy 0 grew again but is reported once only; the bad
  // phy is not read again; phy 2 counts from its new baseline.
  counts_[0] = {112, 100};
  counts_[2] = {41, 100};
  sample();
  EXPECT_EQ(said("First error(s) detected on expander D020, phy 0"), 1u);
  EXPECT_EQ(reads_[1], 1u);
  EXPECT_EQ(said("First error(s) detected on expander D020, phy 2"), 1u);
  EXPECT_EQ(said("\tInvalid DWORD Count - Initial: 40\tCurrent: 41"), 1u);
}

// The console test names an expander and one of its 128 phys (0-127).
TEST_F(PhyWatch, ConsoleTestTakesPhysTheRecordsHold) {
  struct Case {
    const char* exp;
    const char* phy;
    const char* said;  // null: the box is marked for the test
  };
  const Case cases[] = {
      {"exp=20", "phy=128", "Usage: test phy_error exp=<expander idx> phy=<phy #>"},
      {"exp=20", "phy=x", "Usage: test phy_error exp=<expander idx> phy=<phy #>"},
      {"exp=5", "phy=1", "invalid expander index - check 'show devices' output for valid indices."},
      {"exp=20", "phy=127", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exp) + " " + c.phy);
    std::memset(sas_enclosure[kBox].io_module[0].exp_link, 0, sizeof sas_enclosure[kBox].io_module[0].exp_link);
    size_t before = c.said ? said(c.said) : 0;
    const char* argv[] = {"test", "phy_error", c.exp, c.phy};
    cli_test_phy_error(4, argv);
    if (c.said) {
      EXPECT_EQ(said(c.said), before + 1);
      EXPECT_EQ(sas_enclosure[kBox].io_module[0].exp_link[0][4], 0);
    } else {
      EXPECT_EQ(sas_enclosure[kBox].io_module[0].exp_link[0][4], 1) << "the expander's link error";
      EXPECT_EQ(sas_enclosure[kBox].io_module[0].exp_link[0][5], 127) << "and its phy";
      EXPECT_EQ(sas_enclosure[kBox].io_module_error_map, 1u);
    }
  }
}

}  // namespace
