// Hot-plug of devices that are no plain drives: neither adapter reports
// expanders, so an expander is an entry the test puts in the device table
// of a booted machine and hands to the handlers as the event task would.
// And a drive whose sanitize was interrupted comes back not present.
#include <gtest/gtest.h>

#include <cstring>

#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/hot_plug_services.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "rebuild/rebuild_fixture.h"
#include "support/as_task.h"
#include "tasks/task.h"
#include "ris/ris_services.h"

namespace {

constexpr u32 kExpander = 28;

class HotPlugDevices : public rebuildtest::RebuildTest {
 protected:
  void SetUp() override { start(zktest::volume_machine(4, 48ull << 20, zkplat::Clock::kJump)); }

  // An expander attached to the controller at the top management index.
  void place_expander(u8 per_box) {
    OS_global_lock_guard g;
    PALDeviceInfo_t* e = pal_device(kExpander);
    std::memset(e, 0, sizeof *e);
    e->InUse = 1;
    e->PALDeviceType = PAL_DEVICE_EXPANDER;
    e->DevFlags = PAL_DEVFLAG_EXPANDER;
    e->NumPhys = 12;
    e->NumPaths = 1;
    e->PathMap = 0x1;
    e->Path[0].Depth = 1;
    e->Path[0].ParentIndex = PAL_PARENT_CONTROLLER;
    e->Path[0].PALRootPtr = &PALRoot[0];
    e->Path[0].SASAddress[7] = 0x42;
    ASSERT_NE(PALMGR.MgmtDevice[kExpander], nullptr);
    PALMGR.MgmtDevice[kExpander]->BoxIndex = 0;
    PALMGR.MgmtDevice[kExpander]->ExpandersPerBox = per_box;
  }
};

struct ModuleCase {
  u8 modules;        // I/O modules of the box
  bool last_module;  // the box is marked as having lost its only module
};

class ExpanderRemoval : public HotPlugDevices, public testing::WithParamInterface<ModuleCase> {};

// An expander takes a box and a slot of it; removed, it leaves the slot,
// its phy numbering is kept for its return, and the loss of the I/O module
// it served is logged once.
TEST_P(ExpanderRemoval, LeavesItsBoxAndLogsItsModuleOnce) {
  place_expander(1);
  handle_expander_hot_plug(kExpander);
  const u8 box = drive_record(kExpander)->box_index;
  ASSERT_LE(box, 15u);
  EXPECT_EQ(drive_record(kExpander)->non_disk_device_present, 1);
  sas_enclosure_box& r = sas_enclosure[box];
  EXPECT_EQ(r.num_expanders, 1);
  EXPECT_EQ(r.expander_index[0], kExpander);
  EXPECT_TRUE(r.flags & ENCL_FLAG_EXPANDERS_COMPLETE);
  {
    OS_global_lock_guard g;
    r.io_module[0].sep_expander = kExpander;
    r.io_module_present_map = GetParam().modules == 2 ? 0x3 : 0x1;
  }

  const u32 logged = total_events_logged;
  handle_device_hot_removal(kExpander, 0);
  EXPECT_EQ(r.num_expanders, 0);
  EXPECT_EQ(r.expander_index[0], 0);
  EXPECT_EQ(total_events_logged, logged + 1) << "the module's loss";
  EXPECT_EQ((r.flags & ENCL_FLAG_LAST_MODULE_LOST) != 0, GetParam().last_module);
  bool saved = false;
  for (const PALFEISlot& f : PAL_FEI) saved = saved || ((f.Flags & PAL_FEI_VALID) && f.SASAddress[7] == 0x42);
  EXPECT_TRUE(saved) << "the expander's phy numbering is kept for its return";

  handle_device_hot_removal(kExpander, 0);
  EXPECT_EQ(total_events_logged, logged + 1) << "logged once";
}

INSTANTIATE_TEST_SUITE_P(Modules, ExpanderRemoval, testing::Values(ModuleCase{2, false}, ModuleCase{1, true}),
                         [](const testing::TestParamInfo<ModuleCase>& i) {
                           return std::to_string(i.param.modules) + "Modules";
                         });

// An enclosure processor that leaves: its enclosure is told once that it
// was removed, and once (by the failure of its position) that it failed.
TEST_F(HotPlugDevices, ARemovedEnclosureProcessorIsReportedOnce) {
  constexpr u32 kSep = 27;
  constexpr u8 kBox = 3;
  {
    OS_global_lock_guard g;
    PALDeviceInfo_t* e = pal_device(kSep);
    std::memset(e, 0, sizeof *e);
    e->InUse = 1;
    e->PALDeviceType = PAL_DEVICE_SEP;
    e->DevFlags = PAL_DEVFLAG_END_DEVICE;
    e->NumPaths = 1;
    e->PathMap = 0x1;
    e->Path[0].Depth = 1;
    e->Path[0].ParentIndex = PAL_PARENT_CONTROLLER;
    drive_record(kSep)->non_disk_device_present = 1;
    drive_record(kSep)->box_index = kBox;
    sas_enclosure_box& b = sas_enclosure[kBox];
    b.in_use = 1;
    b.protocol = ENCL_MGMT_SES;
    b.io_module[0].sep_index = kSep;
    b.io_module_present_map = 0x1;
    b.num_iom = 1;
    b.active_iom = 0;
    b.active_sep = kSep;
  }
  handle_device_hot_removal(kSep, 0);
  // Failed first (the box's only IO module: no SES management left), then
  // removed (its IO module gone).
  const sas_enclosure_box& b = sas_enclosure[kBox];
  EXPECT_EQ(b.protocol, ENCL_MGMT_NONE);
  EXPECT_EQ(b.in_use, 0);
  EXPECT_EQ(b.io_module[0].state, 1);
  EXPECT_EQ(b.io_module_present_map, 0);
  EXPECT_EQ(b.num_iom, 0);
  EXPECT_EQ(drive_record(kSep)->non_disk_device_present, 0);
  EXPECT_EQ(drive_record(kSep)->init_failure_reason, 20);
  clear_sas_enclosures(kBox + 1);
}

// A path of a drive that goes, a second path that comes, and a BAE: the
// manager is told that redundant paths changed, the path event carries the
// drive's place, and the BAE is noted for monitoring.
TEST_F(HotPlugDevices, PathChangesAndBaeAreNoted) {
  make("1", "0,1", 128, "8M");
  PALEvent event{};
  {
    OS_global_lock_guard g;
    PALMGR.flags &= static_cast<u8>(~PAL_MGR_REDUNDANT_PATH_CHANGED);
    const PALDeviceInfo_t* e = pal_device(1);
    event.Adapter = 0;
    event.Handle = e->Path[e->ActivePath].Handle;
  }
  handle_device_path_hot_removal(&event);
  EXPECT_EQ(event.Data[1], 1u) << "the device";
  EXPECT_EQ(event.Data[0], pal_device(1)->ActivePath) << "its path";
  EXPECT_EQ(event.Data[2], static_cast<u32>(drive_record(1)->box_index) << 8 | drive_record(1)->phys_bay_in_box);
  EXPECT_TRUE(PALMGR.flags & PAL_MGR_REDUNDANT_PATH_CHANGED);

  {
    OS_global_lock_guard g;
    PALMGR.flags &= static_cast<u8>(~PAL_MGR_REDUNDANT_PATH_CHANGED);
  }
  handle_device_redundant_path_add(3);  // present, in no volume
  EXPECT_FALSE(PALMGR.flags & PAL_MGR_REDUNDANT_PATH_CHANGED);
  handle_device_redundant_path_add(1);
  EXPECT_TRUE(PALMGR.flags & PAL_MGR_REDUNDANT_PATH_CHANGED);

  handle_device_bae(&event);
  EXPECT_TRUE(klog_has("BAE occurred"));
  EXPECT_TRUE(mp_status & 0x01);
}

// A drive whose sanitize was interrupted is not spun up and comes back not
// present, without being failed.
TEST_F(HotPlugDevices, ADriveWithASanitizeUnderWayComesBackNotPresent) {
  ASSERT_EQ(run("pull 3"), "ok\n");
  ASSERT_TRUE(wait_for("Fail device: D003 PR=0x00000000 - reason code 0x14"));
  const u16 plugs = drive_record(3)->hot_plugs;
  {
    OS_global_lock_guard g;
    drive_record(3)->erase_state = 15;
  }
  const size_t failures = count("Fail device: D003");
  ASSERT_EQ(run("insert 3"), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return drive_record(3)->hot_plugs == plugs + 1; }, 60 * 1000));
  ASSERT_EQ(run("skip 2"), "ok\n");
  EXPECT_EQ(drive_record(3)->drive_present, 0);
  EXPECT_EQ(drive_record(3)->erase_state, 0) << "the hot-plug mark is taken off again";
  EXPECT_EQ(count("Fail device: D003"), failures);
}

// A drive behind an onboard expander whose box is not the board's I2C
// backplane (here a box without management) keeps its box when it comes
// back: its bays are the enclosure code's, not the backplane's.
TEST_F(HotPlugDevices, ADriveBehindAnOnboardExpanderKeepsItsBox) {
  place_expander(1);
  {
    OS_global_lock_guard g;
    PALMGR.MgmtDevice[kExpander]->BoxIndex = 2;
    pal_device(kExpander)->DevFlags |= PAL_DEVFLAG_ONBOARD_EXPANDER;
    drive_record(kExpander)->non_disk_device_present = 1;
    PALDeviceInfo_t* d = pal_device(3);
    d->DevFlags |= PAL_DEVFLAG_BEHIND_ONBOARD;
    d->Path[d->ActivePath].Depth = 2;
    d->Path[d->ActivePath].ParentIndex = kExpander;
    sas_enclosure[2].in_use = 1;
    sas_enclosure[2].protocol = ENCL_MGMT_NONE;
    sas_enclosure[2].active_iom = NO_ACTIVE_IOM;
    drive_record(3)->box_index = 2;
    drive_record(3)->drive_installed = 0;
  }
  ASSERT_TRUE(zktest::run_as_task(kernel(), TASK_PAL_EVENT, [] { handle_device_hot_plug(3); }, "insert"));
  EXPECT_EQ(drive_record(3)->box_index, 2);
  EXPECT_EQ(drive_record(3)->drive_installed, 1);
  OS_global_lock_guard g;
  clear_sas_enclosures(3);
}

}  // namespace
