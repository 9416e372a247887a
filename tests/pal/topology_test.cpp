// The discovery scan and the topology services over a synthetic topology:
// an expander on two controller phys with drives and an enclosure
// processor behind it, a second expander of the same box, link rates, phy
// maps, box numbers, expander phy status, controller phys, expander freeze
// and its broadcast.
#include "encl/encl_services.h"
#include "monitor/engine_services.h"
#include "monitor/mp_store.h"
#include "pal_fixture.h"
#include "tasks/task.h"

namespace pal_test {
namespace {

// Feeds one fixed SAS topology through device discovery, then drives the topology services over it
// and reads the outcome back from return values, the dev() table, PALRoot, PALMGR and the kernel
// log. The literal indexes follow from the order in which build() adds devices: expanders and the
// enclosure processor count down from 28, the drives behind expanders land at 8 and 9, and a
// direct drive on phy 3 or 5 takes that number. Tests also write the shared tables directly to set
// up cases, so statement order within a test matters. The log accumulates during a test, so a
// message found late may come from an earlier step.
constexpr u64 kX = 0x80;  // expander on controller phys 0 and 1
constexpr u64 kY = 0x81;  // second expander of the same box, behind X's phy 10
constexpr u64 kSep = 0x8B;
constexpr u64 kDriveA = 0xA2;  // SATA behind X phy 2
constexpr u64 kDriveB = 0xA3;  // SAS behind X phy 3, second port behind Y phy 3
constexpr u64 kXSas = 0x500605B000001000ull;
constexpr u64 kYSas = 0x500605B000001001ull;

class Topology : public PalTest {
 protected:
  // Adds parents before children, since behind() names a parent by handle. Each add() is asserted
  // because the tests use the resulting indexes as literals; a new device inserted between these
  // would shift them.
  void build() {
    // Only controller phys 0 and 1 get a link, which is why ActivePhyMap starts as 0x3 in the
    // tests that call build().
    for (u8 phy : {0, 1}) {
      PALPhyStatus s{phy, 10};
      PAL_API_UpdateAdapterPhyStatus(0, &s);
    }
    Desc x(PAL_DEVICE_EXPANDER, kX, kXSas);
    x.direct(0).phys(12);
    // Widens the connection to two phys: direct(0) names a single controller phy, while path 0 of
    // X is to carry both, map 0x3.
    x.d.ParentPhyMap[0] = 0x3;
    x.d.OwnPhyMap[0] = 0x3;
    // Phy 3 runs at rate 9 and the others at 10, so that drive B's two ports show different rates
    // and a mix-up between them is noticed.
    for (u32 phy = 0; phy < 12; ++phy) x.link(phy, phy == 3 ? 9 : 10);
    // Makes X's phy 10, the one leading to Y, differ in kind from Y's phy 10; MirrorAndDualDomain
    // depends on this difference.
    x.kind(10, 2);
    ASSERT_EQ(add(x), 28u);
    Desc y(PAL_DEVICE_EXPANDER, kY, kYSas);
    y.behind(kX, 10).phys(12);
    for (u32 phy = 0; phy < 12; ++phy) y.link(phy, 10);
    ASSERT_EQ(add(y), 27u);
    Desc sep(PAL_DEVICE_SEP, kSep, 0x500605B00000108Bull);
    sep.behind(kX, 11);
    ASSERT_EQ(add(sep), 26u);
    Desc a(PAL_DEVICE_SATA, kDriveA, 0);
    a.behind(kX, 2);
    ASSERT_EQ(add(a), 8u);
    Desc b(PAL_DEVICE_SAS, kDriveB, 0x5000C500000000B1ull);
    b.behind(kX, 3).own(0x1);
    ASSERT_EQ(add(b), 9u);
    // The same drive's second port has its own handle and SAS address, yet add() must return 9
    // again, giving that entry a second path instead of a new index. The phy masks 0x1 and 0x2
    // keep the two ports apart.
    Desc b2(PAL_DEVICE_SAS, kDriveB + 0x100, 0x5000C500000000B2ull);
    b2.behind(kY, 3, 3).own(0x2);
    ASSERT_EQ(add(b2), 9u);
  }
};

// Runs the scan three times: with one drive to find, with a failing adapter, and with discovery
// disabled.
TEST_F(Topology, ScanSetsUpTheControllersEntryAndMarksDiscoveryDone) {
  Desc d(PAL_DEVICE_SAS, 0x30, 0x5000C50000000030ull);
  d.direct(3);
  adapter_.scan.push_back(d.d);
  EXPECT_EQ(PAL_API_ScanDevices(), 0u);
  EXPECT_TRUE(klog_has("Starting protocol device 0 scan device..."));
  EXPECT_TRUE(klog_has("PASSED: Protocol device 0 scan device"));
  EXPECT_EQ(dev(3).InUse, 1u);
  EXPECT_EQ(dev(31).PALDeviceType, PAL_DEVICE_CONTROLLER);
  // The controller's own entry has a single path, number 0, hence bit 0 alone.
  EXPECT_EQ(dev(31).PathMap, 0x1);
  EXPECT_EQ(dev(31).Path[0].PALRootPtr, &PALRoot[0]);
  EXPECT_EQ(PALRoot[0].ctlr_dev_index, 31);
  EXPECT_EQ(drive_box_index(31), 255);
  EXPECT_EQ(adapter_.sgpio_updates, std::vector<u64>{~0ull});
  EXPECT_TRUE(PALMGR.flags & PAL_MGR_DISCOVERY_DONE);

  // Clears the flag left by the successful scan, otherwise the check that a failed scan does not
  // mark discovery done would prove nothing.
  PALMGR.flags = 0;
  adapter_.scan_result = 3;
  EXPECT_EQ(PAL_API_ScanDevices(), 1u);
  EXPECT_TRUE(klog_has("FAILED: Protocol device 0 scan device"));
  EXPECT_FALSE(PALMGR.flags & PAL_MGR_DISCOVERY_DONE);

  PAL_API_DisableDiscovery(0);
  PAL_API_DisableDiscovery(1);  // no such adapter: ignored
  // scan_result is still 3, so a result of 0 shows that the disabled adapter's failure no longer
  // counts. Discovery is marked done all the same.
  EXPECT_EQ(PAL_API_ScanDevices(), 0u);
  EXPECT_TRUE(klog_has("Discovery disabled on protocol device 0"));
  EXPECT_TRUE(PALMGR.flags & PAL_MGR_DISCOVERY_DONE);
}

// The first scan ends with two devices still missing and says so; the second must hold on until
// another task clears the count.
TEST_F(Topology, ScanWaitsForLateDevicesAndReportsTheMissing) {
  PALRoot[0].flags |= PAL_ADAPTER_LATE_DISCOVERY;
  PALRoot[0].stragglers = 2;
  EXPECT_EQ(PAL_API_ScanDevices(), 0u);
  EXPECT_TRUE(klog_has("Workaround: waiting for devices that might have been missed during discovery... "));
  EXPECT_TRUE(klog_has("Adapter 0 discovery missed 2 devices!"));
  EXPECT_FALSE(PALRoot[0].flags & PAL_ADAPTER_LATE_DISCOVERY);

  // The first scan cleared this flag, so it has to be set again or the second scan would not wait.
  PALRoot[0].flags |= PAL_ADAPTER_LATE_DISCOVERY;
  std::atomic<bool> arrived{false};
  run_task(TASK_ERROR, [&] {
    OS_sleep(600);
    // Noted before the devices are counted in, so that a scan that sees
    // them finds the note made.
    arrived = true;
    __atomic_store_n(&PALRoot[0].stragglers, 0, __ATOMIC_SEQ_CST);
  });
  EXPECT_EQ(PAL_API_ScanDevices(), 0u);
  // Shows that the scan really waited: had it returned early, the task would still be sleeping and
  // the note unset.
  EXPECT_TRUE(arrived);
  // The one message is from the first scan, so the second added none.
  EXPECT_EQ(klog_count("discovery missed"), 1u);
}

TEST_F(Topology, LookupsLinkRatesAndPhyMaps) {
  build();
  u32 index;
  // The return value is the path number and the index comes back through the pointer: the second
  // port's handle gives path 1 of device 9. An unknown handle must set both to their "none"
  // values.
  EXPECT_EQ(PAL_API_DevHandleToPath(kDriveB + 0x100, 0, &index), 1u);
  EXPECT_EQ(index, 9u);
  EXPECT_EQ(PAL_API_DevHandleToPath(0x12345, 0, &index), PAL_NO_PATH);
  EXPECT_EQ(index, PAL_NO_DEVICE);
  EXPECT_EQ(PAL_API_DevHandleToIndex(kDriveA, 1), PAL_NO_DEVICE) << "another adapter";
  EXPECT_EQ(PAL_API_ExpHandleToPath(kY, 0, &index), 0u);
  EXPECT_EQ(index, 27u);
  // A drive's handle is valid but not an expander's, so this lookup rejects it.
  EXPECT_EQ(PAL_API_ExpHandleToPath(kDriveA, 0, &index), PAL_NO_PATH);

  // Parents, controller phys and phy-to-index maps.
  EXPECT_EQ(dev(8).Path[0].ParentIndex, 28);
  EXPECT_EQ(dev(9).Path[1].ParentIndex, 27);
  EXPECT_EQ(dev(9).Path[1].Depth, 3);
  EXPECT_EQ(dev(28).Path[0].CtlrPhyMap, 0x3u);
  EXPECT_EQ(dev(8).Path[0].CtlrPhyMap, 0x3u);
  EXPECT_EQ(dev(9).Path[1].CtlrPhyMap, 0x3u) << "through Y, which hangs off X";
  // The maps work in both directions: X's phys 2, 10 and 11 lead to the drive, Y and the enclosure
  // processor, while the drive's own phy 0 leads back to X at index 28.
  EXPECT_EQ(dev(28).PhyToIndex[2], 8);
  EXPECT_EQ(dev(28).PhyToIndex[10], 27);
  EXPECT_EQ(dev(28).PhyToIndex[11], 26);
  EXPECT_EQ(PALMGR.MgmtDevice[28]->PhyToIndex[3], 9);
  EXPECT_EQ(dev(27).PhyToIndex[3], 9);
  EXPECT_EQ(dev(28).PhyToIndex[0], PAL_PHY_CONTROLLER);
  EXPECT_EQ(dev(8).PhyToIndex[0], 28);
  // Masking with both flags and comparing with one checks that the expander flag is set and the
  // onboard flag is clear.
  EXPECT_EQ(dev(27).DevFlags & (PAL_DEVFLAG_EXPANDER | PAL_DEVFLAG_ONBOARD_EXPANDER), PAL_DEVFLAG_EXPANDER);
  EXPECT_EQ(dev(26).DevFlags & PAL_DEVFLAG_END_DEVICE, PAL_DEVFLAG_END_DEVICE);
  EXPECT_TRUE(PALMGR.timer_flags & PAL_TIMER_EXPANDER_PRESENT);
  EXPECT_EQ(PALMGR.lowest_mgmt_index, 26);

  // Link rates: a drive takes its parent phy's, a direct drive its
  // controller phy's.
  EXPECT_EQ(dev(8).PhyLinkRate[0], 10);
  EXPECT_EQ(dev(9).PhyLinkRate[0], 9);
  EXPECT_EQ(dev(9).PhyLinkRate[1], 10) << "its second port, through Y";
  PALPhyStatus s{5, 9};
  PAL_API_UpdateAdapterPhyStatus(0, &s);
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x35, 5, 0x5000C50000000035ull), 5u);
  EXPECT_EQ(dev(5).PhyLinkRate[0], 9);
  s = {5, 10};
  PAL_API_UpdateAdapterPhyStatus(0, &s);
  EXPECT_EQ(dev(5).PhyLinkRate[0], 10) << "updated with the phy";
  // Rate 1 takes the phy out of the active map but not out of the history: phys 0, 1 and 5 have
  // been up, so ever_active_phys stays 0x23 while ActivePhyMap falls back to 0x3.
  s = {5, 1};
  PAL_API_UpdateAdapterPhyStatus(0, &s);
  EXPECT_EQ(PALMGR.ActivePhyMap, 0x3u);
  EXPECT_EQ(PALRoot[0].ever_active_phys, 0x23u);
  // Valid phys end at 23. If 24 were accepted, it would set bit 24, which belongs to the second
  // adapter's phy 0.
  s = {24, 10};
  PAL_API_UpdateAdapterPhyStatus(0, &s);
  EXPECT_EQ(PALMGR.ActivePhyMap, 0x3u) << "no phy 24 on an adapter";
}

// Phys of a second adapter are numbered from 24: those that fit a 32-bit
// map are its bits 24-31, the rest have no bit (and shift nothing out of
// range).
TEST_F(Topology, SecondAdapterPhysStayInsideThirtyTwoBitMaps) {
  // The fixture is brought up again with two adapters; the last Desc argument below places each
  // drive on adapter 1.
  bring_up(2);
  struct {
    u32 phy;
    u32 map;
  } cases[] = {{0, 1u << 24}, {7, 1u << 31}, {8, 0}, {23, 0}};
  for (auto& c : cases) {
    Desc d(PAL_DEVICE_SAS, 0x700 + c.phy, 0x5000C50000000700ull + c.phy, 1);
    d.direct(c.phy);
    EXPECT_EQ(PAL_API_GetDevCtlrPhyMap(&d.d), c.map) << c.phy;
    PALPhyStatus s{static_cast<u8>(c.phy), 10};
    PAL_API_UpdateAdapterPhyStatus(1, &s);
    EXPECT_EQ(PALMGR.LinkRate[24 + c.phy], 10) << c.phy;
  }
  // Phys 0 and 7 give bits 24 and 31. Phys 8 and 23 would be bits 32 and 47, so they leave the map
  // alone, though their rates are still stored in LinkRate[32] and LinkRate[47].
  EXPECT_EQ(PALMGR.ActivePhyMap, 0x81000000u);
}

// A box number goes with the box identifier: the first expander asked about receives one, and any
// expander with the same identifier shares it.
TEST_F(Topology, BoxNumbersAreSharedWithinABoxAndGivenOutInOrder) {
  build();
  EXPECT_EQ(PALMGR.MgmtDevice[28]->BoxID, PALMGR.MgmtDevice[27]->BoxID) << "one box of 12-phy expanders";
  EXPECT_EQ(PAL_API_AssignBoxIndex(28, 1), 2u);
  EXPECT_EQ(PAL_API_AssignBoxIndex(27, 1), 2u) << "same box identifier";
  EXPECT_EQ(PAL_API_AssignBoxIndex(28, 1), 2u) << "kept";
  // Moves the counter to the limit so that the next new box provokes the message; 16 is still
  // handed out.
  PALMGR.next_box = 16;
  dev(26).DevFlags |= PAL_DEVFLAG_UNSUPPORTED_UPSTREAM;
  // Gives the entry an identifier other than X's and Y's, otherwise it would share their number 2
  // and never reach the counter.
  PALMGR.MgmtDevice[26]->BoxID = 0;
  dev(26).PALDeviceType = PAL_DEVICE_EXPANDER;  // numbered as an expander of its own
  EXPECT_EQ(PAL_API_AssignBoxIndex(26, 1), 16u);
  EXPECT_TRUE(klog_has("Exceeded number of supported enclosures!!"));
  EXPECT_TRUE(klog_has("Unsupported upstream connection on Expander D026"));
}

// The product's boards describe no connector groups: no expander is
// onboard, and ports come from the controller phys of a path.
TEST_F(Topology, WithoutConnectorGroupsPortsComeFromControllerPhys) {
  // Each connector holds a box, a two-character name with the first character in the high byte,
  // and a phy mask. Phys 0-3 belong to 1I, phys 4-7 to 2I with box 5, and phy 8 to the external
  // 1E.
  PALMGR.OEIntConnCount = 2;
  PALMGR.OEIntConn[0] = {0, PAL_NO_BOX, ('1' << 8) | 'I', 0x0F};
  PALMGR.OEIntConn[1] = {1, 5, ('2' << 8) | 'I', 0xF0};
  PALMGR.OEExtConnCount = 1;
  PALMGR.OEExtConn[0] = {0, PAL_NO_BOX, ('1' << 8) | 'E', 0x100};
  PALMGR.ExtPhyMask = 0x100;
  build();
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x35, 5, 0x5000C50000000035ull), 5u);
  Desc e(PAL_DEVICE_SAS, 0x38, 0x5000C50000000038ull);
  e.direct(8);
  // The index is kept rather than assumed: the drive sits on phy 8, but index 8 already belongs to
  // drive A.
  const u32 ext = add(e);

  EXPECT_EQ(PAL_API_CheckExpOnboard(dev(28).Path[0].ParentPhyMap, 1), 1u);
  EXPECT_FALSE(dev(28).DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER);
  u32 oe;
  EXPECT_EQ(PAL_API_GetParentOE(8, &oe, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(oe, PAL_NO_DEVICE);
  // Drive A is reached over controller phys 0 and 1 (map 0x3), which lie in the first mask 0x0F,
  // hence port 0. The drive on phy 5 falls in 0xF0, hence port 1.
  EXPECT_EQ(PAL_API_GetDevicePort(8, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(dev(8).Path[0].Port, 0);
  EXPECT_EQ(PAL_API_GetDevicePort(5, PAL_ACTIVE_PATH), 1u);
  // External connectors are numbered separately from 0, so a port number means something only
  // together with the External field.
  EXPECT_EQ(PAL_API_GetDevicePort(ext, PAL_ACTIVE_PATH), 0u) << "first external connector";
  EXPECT_EQ(dev(ext).External, 1);
  EXPECT_EQ(dev(8).External, 0);
  EXPECT_EQ(PAL_API_GetDevicePort(28, PAL_ACTIVE_PATH), 0u);

  // The event log's locations follow.
  char port[2];
  u8 port_box;
  EXPECT_EQ(event_drive_port(5, port, &port_box), 1u);
  EXPECT_EQ(std::string(port, 2), "2I");
  EXPECT_EQ(port_box, 5);
  EXPECT_EQ(event_box_port(5, port), 1u);
  EXPECT_EQ(std::string(port, 2), "2I");
  // No device has index 7: the call returns 0 and still fills the name with question marks, so a
  // caller can print it.
  EXPECT_EQ(event_drive_port(7, port, &port_box), 0u);
  EXPECT_EQ(std::string(port, 2), "??");
  set_box(8, 3, 6);
  // The box is the high byte and the bay the low one: box 3, bay 6 gives 0x0306. Without a box the
  // high byte is 0xFF.
  EXPECT_EQ(event_drive_box_bay(8), 0x0306u);
  drive_params[9].box_index = DRIVE_NO_BOX;
  EXPECT_EQ(event_drive_box_bay(9), 0xFF00u) << "in no box";
  PALMGR.MgmtDevice[28]->Phy[2].Bay = 6;
  event_attached_device a;
  EXPECT_EQ(event_attached_device_of_phy(28, 2, &a), 1u);
  EXPECT_EQ(a.index, 8);
  EXPECT_EQ(a.shares_path, 1);
  EXPECT_EQ(a.kind, 1);
  EXPECT_EQ(a.position, 6);
  // Phy 7 has a link rate from build() but no device was added behind it, so a link alone is not
  // enough.
  EXPECT_EQ(event_attached_device_of_phy(28, 7, &a), 0u);
}

// The group must be filled in before build(), because X is classed as onboard while it is being
// added.
TEST_F(Topology, ConnectorGroupMakesAnOnboardExpander) {
  PALMGR.NumConnGroups = 1;
  PALConnGroup& g = PALMGR.ConnGroup[0];
  // The group covers controller phys 0 to 2 and build() brings up only 0 and 1, which produces the
  // degraded link message.
  g.phy_mask = 0x7;
  g.depth = 1;
  g.sub_count = 1;
  g.sub[0] = {0x3C, 0, 0, 0};  // expander phys 2 to 5 are numbered 0 to 3
  PALMGR.num_phys = 3;
  PALMGR.OEIntConnCount = 1;
  // Mask 0x0C covers phys 2 and 3, not controller phys 0 and 1, so drive A's port 0 below has to
  // come from X's phy 2.
  PALMGR.OEIntConn[0] = {0, PAL_NO_BOX, ('1' << 8) | 'I', 0x0C};
  PALMGR.OEIntConnInUse[0] = 1;
  build();
  EXPECT_TRUE(dev(28).DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER);
  EXPECT_TRUE(klog_has("*** CTRLR running with degraded onboard expander link ***")) << "phy 2 of the group is down";
  EXPECT_EQ(g.expander_index, 28);
  EXPECT_EQ(PALMGR.MgmtDevice[28]->NumIndexedPhys, 4);
  // An indexed phy holds its position in the sub-mask until a device is found on it: phys 4 and 5
  // of 0x3C are positions 2 and 3.
  EXPECT_EQ(PALMGR.MgmtDevice[28]->PhyToIndex[4], 2);
  EXPECT_EQ(PALMGR.MgmtDevice[28]->PhyToIndex[5], 3);
  EXPECT_EQ(PALMGR.MgmtDevice[28]->PhyToIndex[2], 8) << "the index the drive found there took it";
  u32 oe;
  EXPECT_EQ(PAL_API_GetParentOE(8, &oe, PAL_ACTIVE_PATH), 1u << 2);
  EXPECT_EQ(oe, 28u);
  EXPECT_TRUE(dev(8).Path[0].Flags & PAL_PATHFLAG_ORDERED_OE);
  EXPECT_EQ(PAL_API_GetDevicePort(8, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(PAL_API_GetDevicePort(28, PAL_ACTIVE_PATH), 8u) << "an onboard expander has no port";
}

// Dual domain is reached in two independent ways: a mirrored expander pair known to an enclosure,
// and one expander with two paths.
TEST_F(Topology, MirrorAndDualDomain) {
  build();
  EXPECT_EQ(PAL_API_IsDualDomain(), 0u);
  EXPECT_EQ(PAL_API_GetMirrorExpIndex(28), PAL_NO_DEVICE) << "no phys indexed yet";
  PAL_API_AssignPhyToIndex(27);
  PAL_API_AssignPhyToIndex(28);
  EXPECT_EQ(PAL_API_GetMirrorExpIndex(28), PAL_NO_DEVICE) << "X's phy 10 leads to an expander, Y's does not";
  PALMGR.MgmtDevice[27]->PhyKind[10] = PAL_PHY_KIND_ANY;
  EXPECT_EQ(PAL_API_GetMirrorExpIndex(28), 27u);
  EXPECT_EQ(PAL_API_IsDualDomain(), 0u) << "no enclosure lists X";
  sas_enclosure[3].expander_index[0] = 28;
  PALMGR.MgmtDevice[28]->Phy[4].Routing = 1;
  EXPECT_EQ(PAL_API_IsDualDomain(), 1u);
  // Withdraws the enclosure's listing, so that the last check can succeed only through Y's second
  // path.
  sas_enclosure[3].expander_index[0] = 0;
  // A new handle with Y's SAS address: the address identifies the expander, so add() returns 27
  // again.
  Desc second(PAL_DEVICE_EXPANDER, 0x90, kYSas);
  second.direct(2).phys(12);
  EXPECT_EQ(add(second), 27u) << "Y reached a second way";
  EXPECT_EQ(PAL_API_IsDualDomain(), 1u);
}

// The reports are applied to the tables at once, and the events they raise stay queued in
// PALEvtBuff, where they are checked in order. Reason 10 goes with a lost link, 11 with a returned
// one.
TEST_F(Topology, ExpanderPhyStatus) {
  build();
  PALExpPhyStatus s{};
  // A phy that had a link goes vacant: its link byte clears and the
  // PAL_EVENT task hears of it.
  s = {5, 0, PAL_SMP_PHY_VACANT, 0, 0, 0};
  PAL_API_UpdateExpanderPhyStatus(0, kX, &s);
  EXPECT_EQ(dev(28).PhyLinkRate[5], 0);
  EXPECT_EQ(PALMGR.MgmtDevice[28]->PhyKind[5], PAL_PHY_KIND_ANY);
  ASSERT_EQ(pending_events(), 1u);
  EXPECT_EQ(PALEvtBuff[0].Code, PAL_EVT_EXP_BROADCAST);
  EXPECT_EQ(PALEvtBuff[0].Handle, kX);
  EXPECT_EQ(pal_event_phy(&PALEvtBuff[0]), 5);
  EXPECT_EQ(pal_event_reason(&PALEvtBuff[0]), 10);

  // The drive on phy 2 loses its only link: frozen until it returns.
  s = {2, 0, 0, 1, 0, 0};
  PAL_API_UpdateExpanderPhyStatus(0, kX, &s);
  EXPECT_TRUE(dev(8).DevState & PAL_DEVSTATE_FROZEN);
  EXPECT_EQ(dev(8).extDevState, static_cast<u32>(PAL_FREEZE_PARENT_REMOVED));
  EXPECT_EQ(pal_event_reason(&PALEvtBuff[1]), 10);
  s = {2, 10, 0, 1, 0, 0};
  PAL_API_UpdateExpanderPhyStatus(0, kX, &s);
  EXPECT_EQ(dev(8).DevState & PAL_DEVSTATE_FROZEN, 0);
  EXPECT_TRUE(PALMGR.MgmtDevice[28]->ChangedPhyMap[0] & (1u << 2));
  EXPECT_EQ(pal_event_reason(&PALEvtBuff[2]), 11);
  // A change from 10 to 9 is not a loss: it is logged and the routing stored, but no event is
  // queued, so the count stays at 3.
  s = {2, 9, 0, 1, 3, 0};
  PAL_API_UpdateExpanderPhyStatus(0, kX, &s);
  EXPECT_TRUE(klog_has("D028 phy 02 speed shift. prev=0xA, new=0x9"));
  EXPECT_EQ(PALMGR.MgmtDevice[28]->Phy[2].Routing, 3);
  EXPECT_EQ(pending_events(), 3u);

  // Reports for no expander, or past its phys, are ignored.
  s = {20, 0, PAL_SMP_PHY_VACANT, 0, 0, 0};
  PAL_API_UpdateExpanderPhyStatus(0, kX, &s);
  s = {2, 0, PAL_SMP_PHY_VACANT, 0, 0, 0};
  PAL_API_UpdateExpanderPhyStatus(0, kDriveA, &s);
  EXPECT_EQ(pending_events(), 3u);
}

// A change stays in pending_phys until the adapter reports it through PAL_API_SetAdapterPhyState,
// and a further request for a pending phy is refused.
TEST_F(Topology, ControllerPhyChanges) {
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x33, 3, 0x5000C50000000033ull), 3u);
  mark_discovered();
  PALPhyRequest r{1u << 3, PAL_PHY_OP_DISABLE};
  EXPECT_EQ(PAL_API_SetAdapterPhy(0, &r), 0u);
  EXPECT_EQ(adapter_.last_phy_mask, 1u << 3);
  EXPECT_EQ(PALRoot[0].pending_phys, 1u << 3);
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_RESET) << "the link goes down under the drive";
  EXPECT_EQ(PAL_API_SetAdapterPhy(0, &r), 2u) << "already pending";
  EXPECT_EQ(PAL_API_SetAdapterPhy(1, &r), PAL_NOT_SUPPORTED);

  // Stands for the adapter's report: it clears phy 3's pending bit and ends the reset state of the
  // drive on it.
  PAL_API_SetAdapterPhyState(0, 3, 1);
  EXPECT_EQ(PALRoot[0].pending_phys, 0u);
  EXPECT_EQ(dev(3).DevState, 0);
  EXPECT_EQ(PAL_API_WaitForPhyChangesToComplete(), 0u);

  // Eight phys give the mask 0xFF.
  PALMGR.num_phys = 8;
  EXPECT_EQ(PAL_API_DisableCtrlPhys(0), 0u);
  EXPECT_EQ(adapter_.last_phy_mask, 0xFFu);
  EXPECT_EQ(adapter_.last_phy_operation, PAL_PHY_OP_DISABLE);
  EXPECT_EQ(PAL_API_DisableCtrlPhys(1), PAL_NOT_SUPPORTED);
  // The adapter never finishes: the wait gives up after 1000 ticks.
  u32 result = 0;
  std::atomic<bool> done{false};
  // The wait runs on its own task while the test polls. result is a plain variable, so it is
  // written before the atomic done and read only after done is seen.
  run_task(TASK_ERROR, [&] {
    result = PAL_API_WaitForPhyChangesToComplete();
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(result, 1u);
  EXPECT_TRUE(klog_has("ERROR: SetAdapterPhy timed out"));

  adapter_.complete_phy_changes = true;
  // Removes what the abandoned wait left pending, since a pending phy is refused, as shown above.
  PALRoot[0].pending_phys = 0;
  EXPECT_EQ(PAL_API_DisableCtrlPhys(0), 0u);
  EXPECT_EQ(PAL_API_WaitForPhyChangesToComplete(), 0u);
}

// A device with a single path stops when its expander freezes; a device with another usable path
// moves to it and keeps running.
TEST_F(Topology, ExpanderFreezeHaltsOrMovesTheDevicesBehindIt) {
  build();
  // Starts drive B on the path about to freeze, otherwise there would be no move to observe.
  dev(9).ActivePath = 0;  // through X
  PAL_API_ExpanderForceIoFreeze(0, kX, PAL_FREEZE_EXPANDER);
  EXPECT_TRUE(dev(28).DevState & PAL_DEVSTATE_FROZEN);
  EXPECT_TRUE(dev(8).DevState & PAL_DEVSTATE_FROZEN);
  EXPECT_TRUE(klog_has("D008 parent entering freeze - halting IO"));
  EXPECT_EQ(dev(9).ActivePath, 1) << "moves to its path through Y";
  EXPECT_EQ(dev(9).DevState & PAL_DEVSTATE_FROZEN, 0);
  // The mark keeps the frozen path from being chosen; the unfreeze removes it and the drive goes
  // back to path 0.
  EXPECT_TRUE(dev(9).Path[0].Flags & PAL_PATHFLAG_NO_SWAP);

  PAL_API_ExpanderForceIoUnFreeze(0, kX);
  EXPECT_EQ(dev(28).DevState & PAL_DEVSTATE_FROZEN, 0);
  EXPECT_EQ(dev(8).DevState & PAL_DEVSTATE_FROZEN, 0);
  EXPECT_TRUE(klog_has("D008 parent exiting freeze - resuming IO"));
  EXPECT_EQ(dev(9).ActivePath, 0);
  EXPECT_FALSE(dev(9).Path[0].Flags & PAL_PATHFLAG_NO_SWAP);

  // A device with no other path left to take is frozen, and goes on when
  // its path returns.
  dev(9).Path[1].Flags |= PAL_PATHFLAG_NO_SWAP;
  PAL_API_ExpanderForceIoFreeze(0, kX, PAL_FREEZE_EXPANDER);
  EXPECT_TRUE(dev(9).DevState & PAL_DEVSTATE_FROZEN);
  dev(9).Path[1].Flags &= static_cast<u8>(~PAL_PATHFLAG_NO_SWAP);
  PAL_API_ExpanderForceIoUnFreeze(0, kX);
  EXPECT_EQ(dev(9).ActivePath, 1);
  EXPECT_EQ(dev(9).DevState & PAL_DEVSTATE_FROZEN, 0);
  // Every freeze must be matched by one unfreeze, so the count has to return to 0 after both
  // rounds.
  EXPECT_EQ(PALMGR.frozen_count, 0u);
}

// One event naming X must reach everything below it, including Y and the devices there. The checks
// follow each call directly, so PAL_MGR_SetEvent has to finish the work before it returns.
TEST_F(Topology, RfModeBroadcastFreezesTheChainAndItsEndResumesIt) {
  build();
  PALEvent e = event(PAL_EVT_EXP_BROADCAST_NOW, kX);
  e.Data[0] = pal_event_word0(0, PAL_EVENT_RF_ENTER, 0);
  PAL_MGR_SetEvent(&e);
  EXPECT_TRUE(klog_has("D028 entering RF mode - halting IO"));
  EXPECT_TRUE(klog_has("D027 parent entering RF mode - halting IO"));
  EXPECT_TRUE(dev(27).DevState & PAL_DEVSTATE_FROZEN);
  EXPECT_TRUE(dev(8).DevState & PAL_DEVSTATE_FROZEN);

  // The same event without the enter reason ends the mode.
  e.Data[0] = 0;
  PAL_MGR_SetEvent(&e);
  EXPECT_TRUE(klog_has("D028 exiting RF mode - resuming IO"));
  EXPECT_TRUE(klog_has("D027 parent exiting RF mode - resuming IO"));
  for (u32 i : {28u, 27u, 26u, 9u, 8u}) EXPECT_EQ(dev(i).DevState & PAL_DEVSTATE_FROZEN, 0) << i;
  for (u32 i : {28u, 27u, 26u}) EXPECT_EQ(dev(i).extDevState & PAL_EXT_RF_EXIT_MARK, 0u) << i;
}

// Covers the command's accepted form, an index that is no expander (8 is a drive), a missing exp=
// argument, and a call from a task.
TEST_F(Topology, BroadcastConsoleTest) {
  build();
  char name[] = "test", word[] = "broadcast_expander", exp28[] = "exp=28", exp8[] = "exp=8", start[] = "start=1";
  char* enter[] = {name, word, exp28, start};
  EXPECT_EQ(cli_test_broadcast_expander(4, enter), 0u);
  EXPECT_TRUE(dev(28).extDevState & PAL_FREEZE_EXPANDER);
  char* bad[] = {name, word, exp8};
  cli_test_broadcast_expander(3, bad);
  EXPECT_TRUE(klog_has("invalid expander index - check 'show devices' output for valid indices."));
  char* none[] = {name, word, start};
  cli_test_broadcast_expander(3, none);
  EXPECT_TRUE(klog_has("Usage: test broadcast_expander exp=<expander idx> start=<0/1>"));
  std::atomic<bool> done{false};
  // The same arguments worked above, so the refusal comes from the calling context alone.
  run_task(TASK_ERROR, [&] {
    cli_test_broadcast_expander(4, enter);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(klog_has("This command not allowed in thread context"));
}

TEST_F(Topology, AcceleratedPathReportsAFailurePrediction) {
  build();
  // Failure predictions counted over all drives.
  auto predictions = [] {
    u32 n = 0;
    for (u32 d = 0; d < 32; ++d) n += mp_get(d, MP_SMART_ERRORS, 0);
    return n;
  };
  // The two buffers differ only in their first byte: 0x71 is counted, 0x70 is not.
  const u8 prediction[18] = {0x71, 0, 0x5D, 0x10};
  const u8 other[18] = {0x70, 0, 0x5D, 0x10};
  PAL_API_AccelPath_Notify(kDriveA, prediction, sizeof prediction, 0);
  EXPECT_EQ(predictions(), 1u);
  PAL_API_AccelPath_Notify(kDriveA, other, sizeof other, 0);
  // No device has this handle, and summing over all 32 indexes would reveal a count charged to a
  // wrong one.
  PAL_API_AccelPath_Notify(0x999, prediction, sizeof prediction, 0);
  EXPECT_EQ(predictions(), 1u);
}

}  // namespace
}  // namespace pal_test
