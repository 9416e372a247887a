// Device placement: directly attached drives at their controller phy, the
// SGPIO device at 29, a second port of a dual-port drive as a second path,
// expanders renumbered from the persistent expander table, box
// identifiers, overflow, free slots and moves.
#include "pal_fixture.h"
#include "raid/sas_link.h"
#include "resource/mem.h"

namespace pal_test {
namespace {

constexpr u64 kExpander = 0x80;
constexpr u64 kExpanderSas = 0x500605B000000080ull;

class Placement : public PalTest {
 protected:
  // An expander on controller phy `phy` with `phys` device phys.
  u32 add_expander(u64 handle, u64 sas, u32 phy, u16 phys = 8) {
    Desc x(PAL_DEVICE_EXPANDER, handle, sas);
    x.direct(phy).phys(phys);
    return add(x);
  }
  u32 add_behind(u8 type, u64 handle, u64 sas, u64 parent, u32 phy, u32 own = 1) {
    Desc d(type, handle, sas);
    d.behind(parent, phy).own(own);
    return add(d);
  }
  void remove(u32 index) {
    OS_global_lock_guard g;
    PAL_MGR_RemoveDevice(index, PAL_ACTIVE_PATH, 0);
  }
};

TEST_F(Placement, DirectlyAttachedDriveKeepsItsControllerPhyIndex) {
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x30, 3, 0x5000C50000000030ull), 3u);
  EXPECT_EQ(dev(3).DevFlags, PAL_DEVFLAG_DIRECT | PAL_DEVFLAG_END_DEVICE | PAL_DEVFLAG_PERSISTENT);
  EXPECT_EQ(dev(3).Path[0].CtlrPhyMap, 1u << 3);
  EXPECT_EQ(dev(3).Path[0].ParentIndex, PAL_PARENT_CONTROLLER);
  EXPECT_EQ(dev(3).PhyToIndex[0], PAL_PHY_CONTROLLER);
  EXPECT_EQ(PALMGR.device_count, 1);
  remove(3);
  EXPECT_EQ(PALMGR.device_count, 0);
  Desc again(PAL_DEVICE_SAS, 0x31, 0x5000C50000000030ull);
  again.direct(3);
  EXPECT_EQ(add(again), 3u) << "re-plugged, same index";

  // Past the board's directly attached range, and behind an external
  // connector, a drive takes a free slot.
  Desc far(PAL_DEVICE_SATA, 0x39, 0);
  far.direct(9);
  EXPECT_EQ(add(far), 8u);
  PALMGR.ExtPhyMask = 1u << 5;
  Desc ext(PAL_DEVICE_SAS, 0x35, 0x5000C50000000035ull);
  ext.direct(5);
  EXPECT_EQ(add(ext), 9u);
  EXPECT_EQ(dev(9).External, 1);
}

TEST_F(Placement, SgpioDeviceLandsAt29OnceAndIsFoundOnARescan) {
  ASSERT_EQ(add_direct(PAL_DEVICE_SGPIO, 0x60, 7), 29u);
  EXPECT_EQ(PAL_API_ScanDevices(), 0u);
  EXPECT_EQ(adapter_.sgpio_updates, std::vector<u64>{0x60});

  // A rescan reports it again, with a new handle: same entry, counted once.
  Desc again(PAL_DEVICE_SGPIO, 0x61, 0);
  again.direct(7);
  EXPECT_EQ(add(again), 29u);
  EXPECT_EQ(PALMGR.device_count, 1);
  EXPECT_EQ(dev(29).NumPaths, 1);
  EXPECT_EQ(dev(29).Path[0].Handle, 0x61u);
  PAL_API_ScanDevices();
  EXPECT_EQ(adapter_.sgpio_updates.back(), 0x61u);

  remove(29);
  PAL_API_ScanDevices();
  EXPECT_EQ(adapter_.sgpio_updates.back(), ~0ull) << "none: all ones";
}

TEST_F(Placement, SecondPortOfADualPortDriveIsASecondPath) {
  ASSERT_EQ(add_expander(kExpander, kExpanderSas, 0), 28u);
  ASSERT_EQ(add_expander(0x81, 0x500605B000000180ull, 1), 27u);
  const u32 drive = add_behind(PAL_DEVICE_SAS, 0xA1, 0x5000C500000000A1ull, kExpander, 4, 0x1);
  ASSERT_EQ(drive, 8u);
  EXPECT_EQ(add_behind(PAL_DEVICE_SAS, 0xA2, 0x5000C500000000A2ull, 0x81, 4, 0x2), drive);
  EXPECT_EQ(dev(drive).NumPaths, 2);
  EXPECT_EQ(dev(drive).PathMap, 0x3);
  EXPECT_EQ(dev(drive).Path[1].ParentIndex, 27);
  EXPECT_EQ(dev(28).PhyToIndex[4], drive);
  EXPECT_EQ(dev(27).PhyToIndex[4], drive);
  EXPECT_EQ(PALMGR.device_count, 3) << "a path is not a device";

  // Another drive on the same phys of a third expander is not that drive.
  ASSERT_EQ(add_expander(0x82, 0x500605B000000280ull, 2), 26u);
  EXPECT_EQ(add_behind(PAL_DEVICE_SAS, 0xB1, 0x5000C500000000B1ull, 0x82, 4, 0x1), 9u);

  {
    OS_global_lock_guard g;
    PAL_MGR_RemoveDevice(drive, 1, 0);
  }
  EXPECT_EQ(dev(drive).PathMap, 0x1);
  EXPECT_EQ(dev(drive).RemovedPathMap, 0x2);
  EXPECT_EQ(dev(drive).ActivePath, 0);
  EXPECT_EQ(dev(drive).InUse, 1u);
}

TEST_F(Placement, ReturningExpanderGetsItsPhyIndicesBackUnlessTheyAreTaken) {
  mark_discovered();
  ASSERT_EQ(add_expander(kExpander, kExpanderSas, 0), 28u);
  PALMgmtDevice* m = PALMGR.MgmtDevice[28];
  EXPECT_EQ(m->NumIndexedPhys, 8);
  for (u32 phy = 0; phy < 8; ++phy) EXPECT_EQ(m->PhyToIndex[phy], 8 + phy) << phy;
  EXPECT_EQ(m->PhyToIndex[8], PAL_PHY_NO_INDEX);
  ASSERT_EQ(add_behind(PAL_DEVICE_SATA, 0xA2, 0, kExpander, 2), 10u);
  EXPECT_TRUE(dev(10).DevFlags & PAL_DEVFLAG_PERSISTENT);
  EXPECT_EQ(dev(10).Path[0].ParentIndex, 28);

  PAL_API_SavePersistentExpInfo(28);
  EXPECT_EQ(PAL_FEI[0].Flags, PAL_FEI_VALID);
  remove(10);
  remove(28);

  // Meanwhile the numbering moved on: only the saved slot gives the old one.
  PALMGR.highest_index = 20;
  ASSERT_EQ(add_expander(kExpander, kExpanderSas, 0), 28u);
  EXPECT_TRUE(dev(28).DevFlags & PAL_DEVFLAG_PERSISTENT);
  for (u32 phy = 0; phy < 8; ++phy) EXPECT_EQ(m->PhyToIndex[phy], 8 + phy) << phy;
  EXPECT_EQ(PAL_FEI[0].Flags, 0) << "a used slot is invalidated";
  EXPECT_EQ(add_behind(PAL_DEVICE_SATA, 0xA3, 0, kExpander, 2), 10u);

  // Saved again, but a working drive holds one of its indices now.
  PAL_API_SavePersistentExpInfo(28);
  remove(10);
  remove(28);
  dev(12) = {};
  dev(12).InUse = 1;
  dev(12).PALDeviceType = PAL_DEVICE_SAS;
  ASSERT_EQ(add_expander(kExpander, kExpanderSas, 0), 28u);
  EXPECT_EQ(PAL_FEI[0].Flags, 0) << "refused";
  EXPECT_EQ(m->PhyToIndex[0], 21) << "numbered anew past the highest index";
}

TEST_F(Placement, BoxIdentifierClearsTheLowBitsByPhyCount) {
  u8 sas[8];
  set_sas(sas, 0x500605B0000012FFull);
  struct {
    u32 phys;
    u64 id;
  } cases[] = {{0, 0x500605B0000012FEull}, {1, 0x500605B0000012FEull}, {3, 0x500605B0000012FCull},
               {7, 0x500605B0000012F8ull}, {24, 0x500605B0000012E0ull}, {127, 0x500605B000001280ull},
               {128, 0}};
  for (auto& c : cases) EXPECT_EQ(PAL_API_GenerateBoxID(sas, c.phys), c.id) << c.phys;
}

// A split backplane's phys form groups as its DISCOVER replies name them:
// groups 0-1 and 2-3 are two halves, each a box of its own, and the box map
// keeps the lowest group of the half each box holds.
TEST_F(Placement, ASplitBackplanesHalvesAreTwoBoxes) {
  ASSERT_EQ(add_expander(kExpander, kExpanderSas, 0), 28u);
  PALMgmtDevice* m = PALMGR.MgmtDevice[28];
  m->SpecialFlags |= MGMT_SPECIAL_SPLIT_BACKPLANE;
  m->SplitTable = static_cast<PALSplitTable*>(__mem_alloc(MEM_POOL_LPRAM, 1, PAL_SPLIT_TABLE_SIZE));
  ASSERT_NE(m->SplitTable, nullptr);
  u8* t = reinterpret_cast<u8*>(m->SplitTable);
  std::memset(t, 0, PAL_SPLIT_TABLE_SIZE);
  std::memset(t + SPLIT_BP_BOX_MAP, 0xFF, SPLIT_BP_BOX_MAP_ENTRIES);
  const u8 groups[8] = {3, 2, 2, 3, 1, 1, 0, 1};
  for (u32 phy = 0; phy < 8; ++phy) {
    t[SPLIT_BP_GROUP + phy] = groups[phy];
    t[SPLIT_BP_BAY + phy] = u8(phy + 1);  // bay numbers are no group numbers
  }
  const u8 first = PALMGR.next_box;
  {
    OS_global_lock_guard g;
    EXPECT_EQ(PAL_API_AssignBoxIndex(28, 1), first);
  }
  EXPECT_EQ(PALMGR.next_box, first + 2);
  EXPECT_EQ(t[SPLIT_BP_BOX_MAP + first], 0) << "the half of groups 0 and 1";
  EXPECT_EQ(t[SPLIT_BP_BOX_MAP + first + 1], 2) << "the half of groups 2 and 3";
  for (u32 b = 0; b < SPLIT_BP_BOX_MAP_ENTRIES; ++b)
    if (b != first && b != first + 1u) {
      EXPECT_EQ(t[SPLIT_BP_BOX_MAP + b], 0xFF) << b;
    }
  EXPECT_TRUE(m->BoxFlags & PAL_BOX_SPLIT);

  // Without the split mark the same table makes one box.
  m->BoxIndex = 0;
  m->SpecialFlags &= u8(~MGMT_SPECIAL_SPLIT_BACKPLANE);
  {
    OS_global_lock_guard g;
    EXPECT_EQ(PAL_API_AssignBoxIndex(28, 1), first + 2);
  }
  EXPECT_EQ(PALMGR.next_box, first + 3);
}

TEST_F(Placement, SixtyFifthSavedExpanderReplacesTheOldest) {
  ASSERT_EQ(add_expander(kExpander, kExpanderSas, 0), 28u);
  for (u32 i = 0; i < PAL_FEI_SLOTS; ++i) {
    set_sas(dev(28).Path[0].SASAddress, 0x500605B000000000ull + i);
    PAL_API_SavePersistentExpInfo(28);
  }
  PAL_FEI[0].UpdateStamp = 100;  // no longer the oldest
  set_sas(dev(28).Path[0].SASAddress, 0x500605B0000000FFull);
  PAL_API_SavePersistentExpInfo(28);
  EXPECT_EQ(PAL_FEI[1].SASAddress[7], 0xFF);
  EXPECT_EQ(PAL_FEI[1].UpdateStamp, 65u);
  PAL_FEI[40].Flags = 0;
  PAL_API_SavePersistentExpInfo(28);
  EXPECT_EQ(PAL_FEI[40].Flags, PAL_FEI_VALID) << "a free slot before the oldest";
}

TEST_F(Placement, FullTableDropsTheDeviceAndAFifthPathIsRefused) {
  for (u32 phy = 0; phy < 8; ++phy) {
    Desc d(PAL_DEVICE_SAS, 0x100 + phy, 0x5000C50000000100ull + phy);
    d.direct(phy);
    ASSERT_EQ(add(d), phy);
  }
  for (u32 i = 8; i < 28; ++i) {
    Desc d(PAL_DEVICE_SATA, 0x200 + i, 0);
    d.direct(12);
    ASSERT_EQ(add(d), i);
  }
  Desc more(PAL_DEVICE_SATA, 0x300, 0);
  more.direct(12);
  EXPECT_EQ(add(more), PAL_NO_DEVICE);
  EXPECT_TRUE(klog_has("Dev Tbl OverFlow: New Device(dev_type=0x1) dropped!"));
  EXPECT_EQ(PALMGR.dropped_count, 1);
  EXPECT_TRUE(PALMGR.flags & PAL_MGR_DEVICE_DROPPED);

  for (u32 p = 1; p < 4; ++p) {
    Desc path(PAL_DEVICE_SAS, 0x400 + p, 0x5000C50000000400ull + p);
    path.direct(0);
    OS_global_lock_guard g;
    EXPECT_EQ(PAL_MGR_AddDevicePath(0, &path.d), p);
  }
  Desc fifth(PAL_DEVICE_SAS, 0x405, 0x5000C50000000405ull);
  fifth.direct(0);
  OS_global_lock_guard g;
  EXPECT_EQ(PAL_MGR_AddDevicePath(0, &fifth.d), PAL_NO_PATH);
  EXPECT_TRUE(PALMGR.flags & PAL_MGR_FIFTH_PATH);
  EXPECT_EQ(dev(0).NumPaths, 4);
}

TEST_F(Placement, PhyNumberingStopsAtTheManagementRange) {
  mark_discovered();
  PALMGR.highest_index = 24;
  ASSERT_EQ(add_expander(kExpander, kExpanderSas, 0, 6), 28u);
  PALMgmtDevice* m = PALMGR.MgmtDevice[28];
  EXPECT_EQ(m->PhyToIndex[0], 25);
  EXPECT_EQ(m->PhyToIndex[2], 27);
  EXPECT_EQ(m->PhyToIndex[3], PAL_PHY_NO_INDEX);
  EXPECT_EQ(m->NumIndexedPhys, 3);
  EXPECT_EQ(klog_count("Drive Indices overflow!!"), 3u);
}

TEST_F(Placement, FreeSlotsLeaveClaimedBaysForTheirDrives) {
  set_box(8, 2, 4);  // bay 4 of box 2 has a drive of its own
  Desc d(PAL_DEVICE_SATA, 0x90, 0);
  d.direct(20);
  EXPECT_EQ(add(d), 9u);
}

TEST_F(Placement, HotAddedDriveMovesToTheIndexOfItsBayOrSerialNumber) {
  ASSERT_EQ(add_direct(PAL_DEVICE_SATA, 0x90, 20), 8u);
  set_box(8, 2, 4);
  set_box(5, 2, 4);
  drive_params[8].drive_present = 1;
  EXPECT_EQ(PAL_MGR_MoveHotAddedDevToPersistentPos(8), 5u);
  EXPECT_EQ(dev(5).Path[0].Handle, 0x90u);
  EXPECT_EQ(dev(8).InUse, 0u);
  EXPECT_EQ(dev(8).PALDeviceType, PAL_DEVICE_WIPED);
  EXPECT_EQ(drive_params[5].drive_present, 1) << "the drive record moves along";
  EXPECT_EQ(drive_params[8].drive_present, 0);
  EXPECT_EQ(PALMGR.device_count, 1);

  Desc s(PAL_DEVICE_SATA, 0x91, 0);
  s.direct(21);
  ASSERT_EQ(add(s), 8u) << "the slot the drive left is free again";
  std::memcpy(drive_params[8].serial_number, "WD-1234", 7);
  std::memcpy(drive_params[6].serial_number, "WD-1234", 7);
  EXPECT_EQ(PAL_MGR_MoveHotAddedDevToPersistentPos(8), 6u);

  ASSERT_EQ(add_direct(PAL_DEVICE_SATA, 0x92, 22), 8u);
  EXPECT_EQ(PAL_MGR_MoveHotAddedDevToPersistentPos(8), 8u) << "no bay, no serial number: nothing to match";
  EXPECT_EQ(PAL_MGR_MoveHotAddedDevToPersistentPos(5), 5u) << "nothing free matches";

  EXPECT_EQ(PAL_MGR_MoveDevice(8, 12), 0u);
  EXPECT_EQ(dev(12).Path[0].Handle, 0x92u);
  EXPECT_EQ(dev(8).InUse, 0u);
  EXPECT_EQ(PAL_API_DevHandleToIndex(0x92, 0), 12u);
}

// Expander phy numbering and the free-slot search keep apart whichever
// comes first (a drive the search placed during discovery, then an
// expander; or the expander first), with or without placement by
// expander phy: no phy is numbered with an index the search handed out,
// the search hands out no index a phy is numbered with, and each entry
// holds one drive's address.
struct Route {
  const char* name;
  bool search_first;
  bool by_phy;  // manager flag bit 5
};

void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class PlacementRoutes : public Placement, public ::testing::WithParamInterface<Route> {};

TEST_P(PlacementRoutes, NumberedAndSearchedIndicesStayApart) {
  const Route& r = GetParam();
  if (r.by_phy) PALMGR.flags |= PAL_MGR_PERSISTENT_BY_EXP_PHY;
  constexpr u64 kLone = 0x5000C50000000090ull, kOnPhy0 = 0x5000C500000000A0ull;
  // A drive on a controller phy past the board's directly attached range
  // takes the search.
  auto add_lone = [&] {
    Desc d(PAL_DEVICE_SAS, 0x39, kLone);
    d.direct(9);
    return add(d);
  };
  auto address = [](u32 i) {
    u64 a = 0;
    for (u8 b : dev(i).Path[0].SASAddress) a = a << 8 | b;
    return a;
  };
  u32 lone = r.search_first ? add_lone() : PAL_NO_DEVICE;
  mark_discovered();
  ASSERT_EQ(add_expander(kExpander, kExpanderSas, 0), 28u);
  if (!r.search_first) lone = add_lone();
  ASSERT_LT(lone, 28u);
  const PALMgmtDevice* m = PALMGR.MgmtDevice[28];
  ASSERT_EQ(m->NumIndexedPhys, 8);
  for (u32 phy = 0; phy < 8; ++phy) EXPECT_NE(m->PhyToIndex[phy], lone) << "phy " << phy;

  const u32 on_phy0 = add_behind(PAL_DEVICE_SAS, 0xA0, kOnPhy0, kExpander, 0);
  ASSERT_LT(on_phy0, 28u);
  EXPECT_EQ(on_phy0, m->PhyToIndex[0]);
  EXPECT_NE(on_phy0, lone);
  for (u32 i : {lone, on_phy0}) EXPECT_EQ(dev(i).NumPaths, 1) << "D" << i;
  EXPECT_EQ(address(lone), kLone);
  EXPECT_EQ(address(on_phy0), kOnPhy0);

  // Another SAS drive the numbering sends to a taken entry is placed apart,
  // not joined to it as a path.
  PALMGR.MgmtDevice[28]->PhyToIndex[1] = static_cast<u16>(lone);
  const u32 stray = add_behind(PAL_DEVICE_SAS, 0xA1, 0x5000C500000000B1ull, kExpander, 1);
  ASSERT_LT(stray, 28u);
  EXPECT_NE(stray, lone);
  EXPECT_EQ(dev(lone).NumPaths, 1);
  EXPECT_EQ(address(lone), kLone);
}

INSTANTIATE_TEST_SUITE_P(Routes, PlacementRoutes,
                         ::testing::Values(Route{"SearchThenExpander", true, false},
                                           Route{"ExpanderThenSearch", false, false},
                                           Route{"SearchThenExpanderByPhy", true, true},
                                           Route{"ExpanderThenSearchByPhy", false, true}),
                         [](const ::testing::TestParamInfo<Route>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pal_test
