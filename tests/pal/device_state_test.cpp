// Device task management: resets and their outcomes, the device-state
// machine, I/O freeze and thaw, the active path, adapter failure and
// restart.
#include "pal_fixture.h"
#include "tasks/io_path.h"

namespace pal_test {
namespace {

// Drives the device manager through resets, freezes, path changes and adapter failure, using an
// adapter_ object that counts the requests reaching it and returns the result a test picks. A test
// typically starts an action through a PAL_API call, plays the controller's answer with outcome(),
// then checks the state words, the counters and the log. Where a failed reset fails the drive
// through the event task, the test starts that task first and polls for the result.
constexpr u64 kHandle = 0x30;

class DeviceState : public PalTest {
 protected:
  void SetUp() override {
    PalTest::SetUp();
    // The index is asserted because the tests use 3 directly for dev(), pdd[] and the bit in
    // failed_drives().
    ASSERT_EQ(add_direct(PAL_DEVICE_SAS, kHandle, 3, 0x5000C50000000030ull), 3u);
  }

  // Reports the end of a task management request on the fixture's device. It is static so that a
  // lambda without captures, like the one given to lockup_of, can call it.
  static void outcome(u32 code) { PAL_API_CompleteDeviceTaskMgmt(0, kHandle, 65535, code); }

  // A second path for the device at `index`, on controller phy `phy`.
  void second_path(u32 index, u32 phy, u64 handle) {
    Desc d(dev(index).PALDeviceType, handle, 0x5000C50000000100ull + handle);
    d.direct(phy);
    OS_global_lock_guard g;
    ASSERT_EQ(PAL_MGR_AddDevicePath(index, &d.d), 1u);
  }
};

TEST_F(DeviceState, ResetThenSettlingFreeze) {
  EXPECT_EQ(PAL_API_ResetDevice(3, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(adapter_.resets, 1u);
  EXPECT_EQ(adapter_.last_reset_handle, kHandle);
  EXPECT_TRUE(klog_has("PALResetDevice: D003, p0 -- handle=0x00000030"));
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_RESET);
  EXPECT_EQ(pdd[3].reset, 1) << "the drive awaits reset recovery";
  EXPECT_TRUE(PALMGR.timer_flags & PAL_TIMER_FREEZE_RUNNING);

  EXPECT_EQ(PAL_API_ResetDevice(3, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(adapter_.resets, 1u) << "a reset in progress is not sent again";

  // A finished reset does not release the device at once: it becomes a freeze with a countdown of
  // 3 and its reason in extDevState. An unfreeze report leaves that reason standing; the forced
  // unfreeze lifts it and lowers frozen_count.
  outcome(PAL_DSC_RESET_DONE);
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_FROZEN);
  EXPECT_EQ(dev(3).extDevState, static_cast<u32>(PAL_FREEZE_AFTER_RESET));
  EXPECT_EQ(dev(3).FreezeCountdown, 3u);
  EXPECT_EQ(PALMGR.frozen_count, 1u);
  PAL_API_SetDeviceState(0, kHandle, 65535, PAL_DSC_UNFREEZE);
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_FROZEN) << "the reset's reason still holds";
  PAL_API_DeviceForceIoUnfreeze(0, kHandle);
  EXPECT_EQ(dev(3).DevState, 0);
  EXPECT_EQ(PALMGR.frozen_count, 0u);
}

TEST_F(DeviceState, FrozenDeviceThatLosesItsLastPathLeavesTheFrozenCount) {
  PAL_API_DeviceForceIoFreeze(0, kHandle, PAL_FREEZE_EVENT);
  EXPECT_EQ(PALMGR.frozen_count, 1u);
  {
    // The block drops the lock before the checks. Removing the only path frees the entry, so the
    // device has to leave frozen_count here, while it is still known to be frozen.
    OS_global_lock_guard g;
    PAL_MGR_RemoveDevice(3, PAL_ACTIVE_PATH, 0);
  }
  EXPECT_EQ(dev(3).InUse, 0u);
  EXPECT_EQ(dev(3).DevState & PAL_DEVSTATE_FROZEN, 0);
  EXPECT_EQ(PALMGR.frozen_count, 0u);
}

TEST_F(DeviceState, EventFreezeOutlastsAResetAndItsOwnThaw) {
  PAL_API_DeviceForceIoFreeze(0, kHandle, PAL_FREEZE_EVENT);
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_FROZEN);
  EXPECT_EQ(dev(3).FreezeCountdown, 10u);
  // The device now has two reasons to be frozen, the event and the settling after the reset, yet
  // it is counted once.
  PAL_API_ResetDevice(3, PAL_ACTIVE_PATH);
  outcome(PAL_DSC_RESET_DONE);
  outcome(PAL_DSC_UNFREEZE);
  EXPECT_TRUE(dev(3).DevState & PAL_DEVSTATE_FROZEN);
  EXPECT_EQ(PALMGR.frozen_count, 1u);
  // A freeze again while frozen renews the countdown; a lone settling
  // reason shortens it.
  dev(3).FreezeCountdown = 1;
  outcome(PAL_DSC_FREEZE);
  EXPECT_EQ(dev(3).FreezeCountdown, 10u);
  dev(3).extDevState = PAL_FREEZE_AFTER_RESET;
  outcome(PAL_DSC_FREEZE);
  EXPECT_EQ(dev(3).FreezeCountdown, 3u);
  PAL_API_DeviceForceIoUnfreeze(0, kHandle);
  EXPECT_EQ(dev(3).DevState & PAL_DEVSTATE_FROZEN, 0);
  // Outcomes for a handle no device has change nothing.
  PAL_API_DeviceForceIoFreeze(0, 0x99, PAL_FREEZE_EVENT);
  EXPECT_EQ(PALMGR.frozen_count, 0u);
}

TEST_F(DeviceState, RefusedResetFailsTheDriveThroughTheEventTask) {
  start_pal_event();
  // The adapter refuses the reset. With nothing outstanding the call still returns 0, and the
  // drive is failed later by the event task, hence the polling.
  adapter_.reset_result = 5;
  EXPECT_EQ(PAL_API_ResetDevice(3, PAL_ACTIVE_PATH), 0u) << "no commands outstanding";
  ASSERT_TRUE(eventually([] { return failed_drives() & (1u << 3); }));
  EXPECT_EQ(fail_reason(3), 56u);

  drive_record(3)->init_failure_reason = 0;
  dev(3).DevState = PAL_DEVSTATE_REMOVING;
  pdd[3].outstanding = 2;
  EXPECT_EQ(PAL_API_ResetDevice(3, PAL_ACTIVE_PATH), 5u);
  EXPECT_EQ(adapter_.resets, 2u) << "a device being removed is reset all the same";
  // Waiting for the events to drain gives the next check its meaning: a failure still queued would
  // otherwise go unnoticed.
  ASSERT_TRUE(drained());
  EXPECT_EQ(failed_drives(), 0u) << "but not failed for it";
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_REMOVING);
  pdd[3].outstanding = 0;
}

TEST_F(DeviceState, FailedResetIsRetriedTwiceThenTheDriveFails) {
  start_pal_event();
  pdd[3].outstanding = 1;
  // The resets count up 1, 2, 3: the first request and two retries, each sent from within a
  // failure report. The third failure sends nothing and fails the drive.
  PAL_API_ResetDevice(3, PAL_ACTIVE_PATH);
  outcome(PAL_DSC_RESET_FAILED);
  EXPECT_TRUE(klog_has("WARNING: D003 reset failed with cmds=1"));
  EXPECT_EQ(adapter_.resets, 2u);
  EXPECT_EQ(dev(3).ResetRetryCount, 1);
  outcome(PAL_DSC_RESET_FAILED);
  EXPECT_EQ(adapter_.resets, 3u);
  EXPECT_EQ(dev(3).ResetRetryCount, 2);
  outcome(PAL_DSC_RESET_FAILED);
  EXPECT_EQ(adapter_.resets, 3u) << "two retries only";
  ASSERT_TRUE(eventually([] { return failed_drives() & (1u << 3); }));
  EXPECT_EQ(fail_reason(3), 56u);
  pdd[3].outstanding = 0;
}

TEST_F(DeviceState, RefusedResetRetryLocksUp) {
  PAL_API_ResetDevice(3, PAL_ACTIVE_PATH);
  // The refusal is set only now because the first reset has to be accepted; the retry made inside
  // outcome() meets it. A refused first reset fails the drive, but a refused retry locks up.
  adapter_.reset_result = 1;
  EXPECT_EQ(lockup_of([] { outcome(PAL_DSC_RESET_FAILED); }), 171u);
  EXPECT_TRUE(klog_has("ERROR: PAL_API_CDTM D003 reset-retry failed with cmds=0, locking up"));
}

TEST_F(DeviceState, NexusResetOnAPathWithoutHandleSendsNothing) {
  dev(3).Path[0].Handle = ~0ull;
  pdd[3].outstanding = 1;
  EXPECT_EQ(PAL_API_DeviceITNexusReset(3, 0), 4u);
  EXPECT_EQ(adapter_.itn_resets, 0u);
  dev(3).Path[0].Handle = kHandle;
  dev(3).DevState = 0;
  // A new nexus reset drops the mark of an earlier failed one, so extDevState returns to 0 as the
  // device enters the reset state.
  dev(3).extDevState = PAL_EXT_ITN_RESET_FAILED;
  EXPECT_EQ(PAL_API_DeviceITNexusReset(3, 0), 0u);
  EXPECT_EQ(adapter_.itn_resets, 1u);
  EXPECT_EQ(dev(3).extDevState, 0u);
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_RESET);
  pdd[3].outstanding = 0;
}

struct StateCase {
  const char* name;
  u32 code;
  u8 state;
  u32 ext;
  u32 outstanding;
  bool two_paths;
  u8 state_after;
  u32 ext_after;
};

// States are bit masks. A finished abort clears 0x04 and, with a command outstanding, sets 0x40
// unless a reset (0x02) is in progress: 0x04 becomes 0x40, but 0x06 becomes 0x02. Each query
// outcome clears its own bit of 0x1500: 0x0100, 0x0400 or 0x1000. With a second path, 0x0A leaves
// only 0x02.
const StateCase kStates[] = {
    {"clear", PAL_DSC_CLEAR, 0x46, 0, 0, false, 0x00, 0},
    {"clear while being removed", PAL_DSC_CLEAR, 0x86, 0, 0, false, 0x86, 0},
    {"abort done, idle", PAL_DSC_ABORT_DONE_OUTSTANDING, 0x04, 0, 0, false, 0x00, 0},
    {"abort done, busy", PAL_DSC_ABORT_DONE_OUTSTANDING, 0x04, 0, 1, false, 0x40, 0},
    {"abort done, busy, resetting", PAL_DSC_ABORT_DONE_OUTSTANDING, 0x06, 0, 1, false, 0x02, 0},
    {"abort task set done", PAL_DSC_ABORT_TASK_SET_DONE, 0x04, 0, 1, false, 0x00, 0},
    {"query task", PAL_DSC_QUERY_TASK, 0, 0x1500, 0, false, 0, 0x1400},
    {"query task set", PAL_DSC_QUERY_TASK_SET_ALT, 0, 0x1500, 0, false, 0, 0x1100},
    {"query async event", PAL_DSC_QUERY_ASYNC_EVENT, 0, 0x1500, 0, false, 0, 0x0500},
    {"nexus reset failed", PAL_DSC_ITN_RESET_FAILED, 0x02, 0, 0, false, 0x00, 0x4000},
    {"bits to set", 0x0A, 0x00, 0, 0, false, 0x0A, 0},
    {"unavailable with a second path", 0x0A, 0x00, 0, 0, true, 0x02, 0},
};

TEST_F(DeviceState, StateMachineTable) {
  second_path(3, 4, 0x40);
  for (const StateCase& t : kStates) {
    SCOPED_TRACE(t.name);
    // All rows reuse one device, so its state is loaded afresh each time. The second path stays
    // registered; the map alone shows or hides it.
    dev(3).PathMap = t.two_paths ? 0x3 : 0x1;
    dev(3).ActivePath = 0;
    dev(3).DevState = t.state;
    dev(3).extDevState = t.ext;
    pdd[3].outstanding = t.outstanding;
    pdd[3].reset = 0;
    outcome(t.code);
    EXPECT_EQ(dev(3).DevState, t.state_after);
    EXPECT_EQ(dev(3).extDevState, t.ext_after);
    if (t.code == 0x0A) {
      EXPECT_EQ(pdd[3].reset, 1) << "the drive awaits reset recovery";
    }
  }
  EXPECT_TRUE(klog_has("WARNING: D003 I_T Nexus reset failed"));
  EXPECT_TRUE(klog_has("D003 Abort Task Set completed with cmds=1"));
  // Only the full code reaches the query outcomes: the 8-bit form of 512 is
  // a clear.
  dev(3).DevState = 0x44;
  dev(3).extDevState = PAL_EXT_QUERY_TASK;
  // 512 is 0x200, whose low eight bits are 0. As a clear it empties DevState but leaves the query
  // bit in extDevState.
  PAL_API_SetDeviceState(0, kHandle, 65535, PAL_DSC_QUERY_TASK);
  EXPECT_EQ(dev(3).DevState, 0);
  EXPECT_EQ(dev(3).extDevState, static_cast<u32>(PAL_EXT_QUERY_TASK));
  pdd[3].outstanding = 0;
}

TEST_F(DeviceState, TaskManagementMarksTheDeviceFirst) {
  EXPECT_EQ(PAL_API_AbortTaskSet(3, PAL_ACTIVE_PATH, 0), 0u);
  EXPECT_EQ(dev(3).DevState, PAL_DEVSTATE_ABORT_TASK_SET);
  EXPECT_EQ(PAL_API_QueryTask(3, 0, 7, nullptr, nullptr), 0u);
  EXPECT_EQ(PAL_API_QueryTaskSet(3, 0, 0, nullptr), 0u);
  EXPECT_EQ(PAL_API_QueryAsyncEvent(3, 0, 0, nullptr), 0u);
  // Each query leaves its own bit: 0x0100, 0x0400 and 0x1000 make 0x1500, the value the query rows
  // of the state table start from.
  EXPECT_EQ(dev(3).extDevState, 0x1500u);
  EXPECT_EQ(adapter_.abort_sets, 1u);
  EXPECT_EQ(adapter_.queries, 3u);
  EXPECT_EQ(PAL_API_ResetLU(3, PAL_ACTIVE_PATH, 0), 0u);
  EXPECT_EQ(PAL_API_ResetLU(3, PAL_ACTIVE_PATH, 0), 0u);
  EXPECT_EQ(adapter_.lu_resets, 1u) << "a reset in progress is not sent again";
  u64 handle = 0;
  EXPECT_EQ(PAL_API_GetDeviceHandle(3, &handle), 0u);
  EXPECT_EQ(handle, kHandle);
  EXPECT_EQ(PAL_API_GetDeviceHandle(9, &handle), 4u);
  EXPECT_EQ(handle, ~0ull);
  EXPECT_EQ(PAL_API_AbortTask(9, 0, 1, nullptr), PAL_NOT_SUPPORTED) << "no device";
  EXPECT_EQ(PAL_API_AbortTask(3, 2, 1, nullptr), PAL_NOT_SUPPORTED) << "no such path";
  EXPECT_EQ(adapter_.aborts, 0u);
}

TEST_F(DeviceState, MultiPathDevicesTakeTurnsOverThePaths) {
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x50, 5, 0x5000C50000000050ull), 5u);
  second_path(3, 4, 0x40);
  second_path(5, 6, 0x60);
  EXPECT_NE(dev(3).ActivePath, dev(5).ActivePath);
}

TEST_F(DeviceState, SataAffiliationMovesWithTheActivePath) {
  ASSERT_EQ(add_direct(PAL_DEVICE_SATA, 0x50, 5), 5u);
  mark_discovered();
  // With the last used path set to 0, path 1 is chosen next, so adding it moves the device. The
  // reset goes to the old path, whose handle is 0x50, and not to the new one, 0x60.
  lastUsedPath = 0;
  second_path(5, 6, 0x60);
  EXPECT_EQ(dev(5).ActivePath, 1);
  EXPECT_EQ(adapter_.resets, 1u);
  EXPECT_EQ(adapter_.last_reset_handle, 0x50u) << "reset on the path it left";

  ASSERT_EQ(add_direct(PAL_DEVICE_SATA, 0x70, 7), 7u);
  // Its path gone, the device has nothing to release there.
  adapter_.reset_result = 1;
  {
    OS_global_lock_guard g;
    PAL_MGR_RemoveDevice(5, 1, 0);
  }
  EXPECT_EQ(dev(5).ActivePath, 0);
  EXPECT_EQ(adapter_.resets, 1u);

  lastUsedPath = 0;
  // The adapter still refuses resets here, so the one needed for the move to path 1 fails and the
  // firmware locks up.
  EXPECT_EQ(lockup_of([this] { second_path(7, 2, 0x72); }), 171u);
  EXPECT_TRUE(klog_has("SATA D007 reset failed on affiliation change, cmds=0, locking up"));
}

TEST_F(DeviceState, FailedAdapterFailsItsPresentDrivesAndRestartsOnlyWhenQuiet) {
  ASSERT_EQ(add_direct(PAL_DEVICE_SAS, 0x50, 5, 0x5000C50000000050ull), 5u);
  // Drive 5 is on the adapter but not present, so the failure skips it and only bit 3 is set.
  drive_params[5].drive_present = 0;
  PAL_API_FailAdapter(0);
  EXPECT_EQ(PALRoot[0].state, PAL_ADAPTER_FAILED);
  EXPECT_TRUE(klog_has("Adapter 0 Failed !!!"));
  EXPECT_EQ(failed_drives(), 1u << 3);
  EXPECT_EQ(fail_reason(3), 39u);
  EXPECT_EQ(PAL_API_ScanDevices(), 1u) << "a failed adapter fails the scan";
  EXPECT_FALSE(PALMGR.flags & PAL_MGR_DISCOVERY_DONE);

  PAL_API_RestartAdapter(0);
  EXPECT_EQ(PALRoot[0].state, PAL_ADAPTER_FAILED) << "a failed adapter stays failed";
  EXPECT_TRUE(PALRoot[0].flags & PAL_ADAPTER_RESTART_REQUESTED);
  // Outstanding commands hold the countdown: 6 stays 6. Without them one call takes off 3, as in 6
  // to 3 or 8 to 5, while starting values of 2 and 9 go to 0 and begin recovery. The recoveries
  // field acts as a yes or no, checked through bus_reset_occurred.
  struct {
    u32 outstanding;
    u8 counter, counter_after;
    u32 recoveries;
  } cases[] = {{2, 6, 6, 0}, {0, 6, 3, 0}, {0, 4, 1, 0}, {0, 8, 5, 0}, {0, 9, 0, 1}, {0, 2, 0, 1}};
  for (auto& c : cases) {
    IoPathVars.adapter_outstanding[0] = c.outstanding;
    bus_reset_delay_counter[0] = c.counter;
    bus_reset_occurred = 1;
    PAL_API_RestartAdapter(0);
    EXPECT_EQ(bus_reset_delay_counter[0], c.counter_after) << int(c.counter);
    // Recovery that starts finds nothing left to recover and ends the reset.
    EXPECT_EQ(bus_reset_occurred, c.recoveries ? 0 : 1) << int(c.counter);
  }
  EXPECT_TRUE(klog_has("Adapter 0 Bus Reset completed, cmds=2"));
  IoPathVars.adapter_outstanding[0] = 0;
}

}  // namespace
}  // namespace pal_test
