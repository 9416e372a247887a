// The link operations of drives behind expanders and of SAS devices: a
// link reset of the drive's expander phy, the NOTIFY (ENABLE SPINUP)
// query, transport layer retries on the SAS disk model, and an enclosure
// processor's support check.
#include "resource/request_pools.h"
#include "sas_link_fixture.h"

namespace sas_link {
namespace {

using X = zksim::SmpExpander;

TEST_F(SasLink, LinkResetAndSpinUpQueryGoToTheDrivesPhy) {
  for (bool cdb_form : {false, true}) {
    SCOPED_TRACE(cdb_form);
    const u32 xi = cdb_form ? 27 : 28;
    X& x = add_expander(xi, 12, cdb_form);
    entry(xi).NumPhys = 12;
    hang(3, xi, 5);
    x.phy(5).notify_spinup = 1;
    u32 reset = 9, query = 9;
    u8 stuck = 0;
    run([&] {
      query = ChkExpndrNotifyEnableSpinupFailure(3, nullptr, nullptr, nullptr, &stuck);
      reset = SendSmpPhyControlLinkReset(3, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(query, 0u);
    EXPECT_EQ(stuck, 1) << "byte 50 of phy 5's DISCOVER";
    EXPECT_EQ(reset, 0u);
    EXPECT_EQ(x.phys_asked(X::kDiscover), std::vector<u8>{5});
    EXPECT_EQ(x.phys_asked(X::kPhyControl), std::vector<u8>{5});
    EXPECT_EQ(x.phy_copy(5).link_resets, 1u);
  }
  EXPECT_EQ(said("Phy control fatal error"), 0u);

  // Refused: the console says so and the status is the command's.
  X& x = add_expander(26, 12);
  entry(26).NumPhys = 12;
  hang(4, 26, 7);
  x.phy(7).refuse_link_reset = true;
  run([] { SendSmpPhyControlLinkReset(4, nullptr, nullptr, nullptr); });
  EXPECT_EQ(said("...Phy control fatal error: Expander D026, Phy=7"), 1u);
  EXPECT_EQ(x.phy_copy(7).link_resets, 0u);
  // A failed query leaves the answer alone.
  x.set_function_result(X::kDiscover, X::kFunctionFailed);
  u8 stuck = 0x55;
  run([&] { ChkExpndrNotifyEnableSpinupFailure(4, nullptr, nullptr, nullptr, &stuck); });
  EXPECT_EQ(stuck, 0x55);
}

// Without an expander above the drive there is no phy to reset or ask:
// both answer 4 and send nothing, for a drive on the controller's own phys
// and for one whose parent is no expander.
TEST_F(SasLink, LinkResetAndSpinUpQueryNeedAParentExpander) {
  X& x = add_expander(28, 8);
  entry(28).NumPhys = 8;
  hang(3, 28, 2);
  entry(3).Path[0].ParentIndex = PAL_PARENT_CONTROLLER;
  add_disk(6);
  hang(4, 6, 1);
  const u32 physicals = physical_requests_available();
  for (u32 drive : {3u, 4u}) {
    SCOPED_TRACE(drive);
    u32 reset = 9, query = 9;
    u8 stuck = 0x55;
    run([&] {
      query = ChkExpndrNotifyEnableSpinupFailure(drive, nullptr, nullptr, nullptr, &stuck);
      reset = SendSmpPhyControlLinkReset(drive, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(query, 4u);
    EXPECT_EQ(reset, 4u);
    EXPECT_EQ(stuck, 0x55);
  }
  EXPECT_TRUE(smp_requests().empty());
  EXPECT_TRUE(ops(6).empty()) << "nothing went to the disk above drive 4";
  EXPECT_EQ(x.requests(X::kPhyControl), 0u);
  EXPECT_EQ(physical_requests_available(), physicals);
  EXPECT_EQ(said("Phy control fatal error"), 0u);
}

TEST_F(SasLink, TransportLayerRetriesAreSwitchedOnThroughTheProtocolPage) {
  // Another maker's disk: bit 4 set by MODE SELECT.
  zksim::SasDisk& other = add_disk(1);
  other.set_vendor("OTHERCO ");
  drive_params[1].torvex_drive = 0;
  // A disk that refuses the page: left alone, no MODE SELECT.
  zksim::SasDisk& refusing = add_disk(2);
  refusing.set_protocol_page(false);
  drive_params[2].torvex_drive = 0;
  // One of the maker's disks: its vendor command first; the model refuses
  // it (twice), so the page is written after all.
  zksim::SasDisk& own = add_disk(5);
  drive_params[5].torvex_drive = 1;
  run([] {
    enable_TLR(1);
    enable_TLR(2);
    enable_TLR(5);
  });
  EXPECT_TRUE(other.transport_layer_retries());
  EXPECT_EQ(sent(1, 0x15), 1u);
  EXPECT_EQ(sent(1, 0xC2), 0u);
  EXPECT_FALSE(refusing.transport_layer_retries());
  EXPECT_GE(sent(2, 0x1A), 1u);
  EXPECT_EQ(sent(2, 0x15), 0u) << "the refused page ends it";
  EXPECT_TRUE(own.transport_layer_retries());
  EXPECT_EQ(sent(5, 0x15), 1u);
  EXPECT_GE(sent(5, 0xC2), 2u) << "sent twice before the page is written";
  std::vector<u8> own_ops = ops(5);
  EXPECT_LT(std::find(own_ops.begin(), own_ops.end(), 0xC2), std::find(own_ops.begin(), own_ops.end(), 0x15));
  // Once on, nothing more is written.
  run([] { enable_TLR(1); });
  EXPECT_EQ(sent(1, 0x15), 1u);
}

TEST_F(SasLink, AnEnclosureProcessorWithoutSwitchAboveLacksBoxServices) {
  // 10 hangs on expander 27, which hangs on 28.
  add_expander(28, 4);
  add_expander(27, 4);
  PALMGR.PALDeviceInfo[27].Path[0].ParentIndex = 28;
  adapter_->add_drive(10, PAL_DEVICE_SEP);
  entry(10).Path[0].ParentIndex = 27;
  struct Case {
    u8 support;
    bool switch_at_top;
    u8 kept;
    bool no_sob;
  };
  const Case cases[] = {
      {0xFD, false, 0x01, true},  // bit 0 alone: no box services
      {0x03, false, 0x03, false},  // bit 1: it offers them
      {0x01, true, 0x01, false},  // a switch two levels up
      {0x02, false, 0x02, false},  // bit 0 clear: nothing looked at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.support));
    entry(10).DevFlags = PAL_DEVFLAG_END_DEVICE;
    entry(28).DevFlags = c.switch_at_top ? PAL_DEVFLAG_SWITCH_EXPANDER : PAL_DEVFLAG_EXPANDER;
    u8 buffer[4] = {c.support, 0xAA, 0, 0};
    check_sep_sob_support(10, buffer);
    EXPECT_EQ(buffer[0], c.kept);
    EXPECT_EQ(buffer[1], 0xAA);
    EXPECT_EQ((entry(10).DevFlags & PAL_DEVFLAG_SEP_NO_SOB) != 0, c.no_sob);
  }
}

}  // namespace
}  // namespace sas_link
