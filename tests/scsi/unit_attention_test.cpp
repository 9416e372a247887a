// Pending unit attentions: set by configuration and state changes, reported
// once by request parsing while the host has enabled them.
#include "scsi_fixture.h"

namespace {

using scsitest::HostCommand;
using scsitest::kcq_of;
using scsitest::Kcq;
using scsitest::kFill;
using scsitest::kToVolume;
using scsitest::ScsiUnit;

class UnitAttention : public ScsiUnit {
 protected:
  void SetUp() override {
    ScsiUnit::SetUp();
    IoPathVars.pending_unit_attention = 1;  // the host's switch, as mirrored from the configuration table
  }
};

TEST_F(UnitAttention, ReportedOnceWithTheLowestConditionsSense) {
  struct Case {
    u32 bits;
    u8 asc, ascq;
  };
  const Case cases[] = {
      {0x01, 0x29, 0x04}, {0x02, 0x29, 0x0C}, {0x06, 0x29, 0x0C}, {0x04, 0x28, 0x00}, {0x08, 0x28, 0x00},
      {0x0C, 0x28, 0x00}, {0x10, 0x3F, 0x0C}, {0x18, 0x28, 0x00}, {0x1F, 0x29, 0x04}, {0x20, 0x00, 0x00},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bits);
    ASSERT_EQ(SetPendingUAcondition(5, k.bits), 0u);
    uint64_t seq = kernel_->klog().next_seq();
    HostCommand c(kToVolume, 5, {0x28});
    EXPECT_EQ(ProcessPendingUAcondition(&c.request), 1u);
    EXPECT_EQ(c.error().CommandStatus, CMD_TARGET_STATUS);
    EXPECT_EQ(c.error().ScsiStatus, 0x02);
    EXPECT_EQ(c.error().SenseLen, 18);
    EXPECT_EQ(kcq_of(c.sense()), (Kcq{6, k.asc, k.ascq}));
    EXPECT_EQ(*pending_unit_attentions(5), 0u);  // every pending condition is consumed
    auto lines = kernel_->klog().lines_since(seq);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("Returning Unit Attention, U05"), std::string::npos) << lines[0].text;

    // The next command runs normally.
    HostCommand next(kToVolume, 5, {0x28});
    EXPECT_EQ(ProcessPendingUAcondition(&next.request), 0u);
    EXPECT_EQ(next.error().CommandStatus, 0);
    EXPECT_EQ(next.error().ScsiStatus, kFill);
  }
}

TEST_F(UnitAttention, ConditionsOfOtherUnitsStayPending) {
  ASSERT_EQ(SetPendingUAcondition(7, UA_CONFIG_CHANGED), 0u);
  ASSERT_EQ(SetPendingUAcondition(7, UA_LUN_RESET), 0u);  // ORed in
  HostCommand c(kToVolume, 6, {0x28});
  EXPECT_EQ(ProcessPendingUAcondition(&c.request), 0u);
  EXPECT_EQ(*pending_unit_attentions(7), 0x06u);
  ASSERT_EQ(ClearPendingUAconditions(7), 0u);  // the unit was deleted
  HostCommand d(kToVolume, 7, {0x28});
  EXPECT_EQ(ProcessPendingUAcondition(&d.request), 0u);
}

// INQUIRY, the vendor CDB that begins C0 C8, and any command while the host
// has not enabled unit attentions are answered normally and leave the mask.
TEST_F(UnitAttention, BypassesLeaveTheMask) {
  struct Case {
    const char* what;
    u8 cdb0, cdb1;
    u8 enabled;
    u32 reported;
  };
  const Case cases[] = {
      {"inquiry", 0x12, 0x00, 1, 0},
      {"vendor C0 C8", 0xC0, 0xC8, 1, 0},
      {"switch off", 0x28, 0x00, 0, 0},
      {"vendor C0 C9 is reported", 0xC0, 0xC9, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClearPendingUAconditions(2);
    SetPendingUAcondition(2, UA_LUN_RESET | UA_CONFIG_CHANGED);
    IoPathVars.pending_unit_attention = k.enabled;
    HostCommand c(kToVolume, 2, {k.cdb0, k.cdb1});
    EXPECT_EQ(ProcessPendingUAcondition(&c.request), k.reported);
    EXPECT_EQ(*pending_unit_attentions(2), k.reported ? 0u : 0x06u);
    EXPECT_EQ(c.error().CommandStatus, k.reported ? CMD_TARGET_STATUS : 0);
  }
}

TEST_F(UnitAttention, UnitAbove63IsNotReady) {
  HostCommand c(kToVolume, 70, {0x28});
  EXPECT_EQ(ProcessPendingUAcondition(&c.request), 1u);
  EXPECT_EQ(c.error().CommandStatus, CMD_TARGET_STATUS);
  EXPECT_EQ(kcq_of(c.sense()), (Kcq{2, 0x04, 0x00}));
}

// A unit number is refused whole: 258 is not unit 2.
TEST_F(UnitAttention, UnitsAbove63AreRefused) {
  for (u32 unit : {64u, 255u, 258u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(SetPendingUAcondition(unit, UA_CONFIG_CHANGED), 4u);
    EXPECT_EQ(ClearPendingUAconditions(unit), 4u);
  }
  for (u32 unit = 0; unit < 64; ++unit) EXPECT_EQ(*pending_unit_attentions(unit), 0u) << unit;
  EXPECT_EQ(SetPendingUAcondition(63, UA_CONFIG_CHANGED), 0u);
  EXPECT_EQ(ClearPendingUAconditions(0), 0u);
}

}  // namespace
