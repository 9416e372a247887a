// Device task management: resets, aborts and queries on a device's path,
// the device-state machine the adapters report every outcome through, I/O
// freeze and unfreeze, the choice of the active path, and adapter failure
// and restart.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "project_marlow/lockup.h"
#include "raid/raid.h"
#include "ris/ris.h"
#include "ris/drive_state.h"
#include "ris/raid_offload.h"
#include "tasks/heartbeat.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"

// Runs resets, aborts and queries on a device's path and keeps the device's state in step with
// their outcome. Apart from a single-task abort, a request marks the entry before the adapter is
// called, so that the report finds the mark. Reports enter through PAL_API_CompleteDeviceTaskMgmt,
// which finds the device by adapter and handle and lets pal_apply_state_code clear marks, freeze,
// restart or retry. Freeze state, retry count and active path live in the entry, PALMGR counts the
// frozen devices, and lastUsedPath carries the round robin's last choice from one device to the
// next.
u8 lastUsedPath;

namespace {

constexpr u32 kFreezeSeconds = 10;
constexpr u32 kFreezeAfterResetSeconds = 3;
// The first failure and two retries make three resets before a device's reset counts as failed for
// good.
constexpr u32 kMaxResetRetries = 2;
constexpr u32 kAccelPathChanged = 0x80000000u;
constexpr u32 kFailReasonAdapterFailed = 39;
constexpr u32 kTaskMgmtBusy = 4;  // IT nexus reset on a path the adapter has no handle for

// The adapter, handle and path a task-management call goes to.
struct target {
  PALDeviceInfo_t* entry;
  // The number pal_path_number resolved, which can differ from the caller's when that was
  // PAL_ACTIVE_PATH.
  u32 path;
  PALRootRecord* root;
  u8 adapter;
  u64 handle;
};

// Fills t only on success. No entry, an unresolved path or a path without an adapter root gives
// false, which the public calls turn into PAL_NOT_SUPPORTED. Adapter and handle are copies taken
// now, while entry still points into the table.
bool resolve(u32 device, u32 path, target* t) {
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return false;
  u32 p = pal_path_number(e, path);
  if (p == PAL_NO_PATH || !e->Path[p].PALRootPtr) return false;
  *t = {e, p, e->Path[p].PALRootPtr, e->Path[p].Adapter, e->Path[p].Handle};
  return true;
}

// Resolves the path and marks the device with what the operation has
// started (state bits, freeze-reason word bits) before the adapter sees it.
bool resolve_and_mark(u32 device, u32 path, target* t, u8 state, u32 ext) {
  // Without a path nothing is sent, so nothing may be marked: no report would come to clear the
  // bits.
  if (!resolve(device, path, t)) return false;
  OS_global_lock_guard g;
  t->entry->DevState |= state;
  t->entry->extDevState |= ext;
  return true;
}

void restart(u32 device) {
  if (device < PDD_DRIVES) restart_device(device);
}

void mark_reset_pending(u32 device) {
  if (device < PDD_DRIVES && drive_present(device)) pdd[device].reset = 1;
}

// The clock start is per device but the running flag is shared by all of them, which is why
// begin_reset tests both before it leaves a clock alone.
void start_freeze_clock(PALDeviceInfo_t* e) {
  e->FreezeStart = one_sec_tick;
  PALMGR.timer_flags |= PAL_TIMER_FREEZE_RUNNING;
}

// Marks a reset as begun on the path (a device being removed or failed is
// reset unmarked); false when one is already in progress and nothing is to
// be sent. A device reset (not a nexus reset) starts the freeze clock, even
// for the reset already running.
bool begin_reset(u32 device, const target& t, bool nexus, bool* removing) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = t.entry;
  e->DevState &= static_cast<u8>(~PAL_DEVSTATE_PRE_RESET);
  *removing = e->DevState & PAL_DEVSTATE_REMOVING;
  // The caller still sends this reset, but ResetPath, the freeze clock and the drive's reset mark
  // stay as they were, and reset_result raises no event for it.
  if (*removing) return true;
  if (e->DevState & PAL_DEVSTATE_RESET) {
    // A nexus reset starts no clock, so a device reset that meets one in progress starts it here.
    // A clock already running is not pushed back.
    if (!nexus && (!(PALMGR.timer_flags & PAL_TIMER_FREEZE_RUNNING) || e->FreezeStart == 0)) start_freeze_clock(e);
    return false;
  }
  // The reset takes over from an abort. With RESET on, a late abort report does not set
  // ABORT_PENDING again.
  e->DevState &= static_cast<u8>(~(PAL_DEVSTATE_ABORT_TASK_SET | PAL_DEVSTATE_ABORT_PENDING));
  if (nexus) e->extDevState &= ~static_cast<u32>(PAL_EXT_ITN_RESET_FAILED);
  e->DevState |= PAL_DEVSTATE_RESET;
  e->ResetPath = static_cast<u8>(t.path);
  if (!nexus) start_freeze_clock(e);
  mark_reset_pending(device);
  return true;
}

// What a reset the adapter answered returns: a refusal raises a
// reset-failed event, and counts for the caller only while commands wait.
u32 reset_result(u32 device, u32 rc, bool removing) {
  if (rc == 0) return 0;
  if (!removing) PAL_API_DeviceResetFailed(device);
  return pal_cmds_outstanding(device) ? rc : 0;
}

// Only the step from unfrozen to frozen raises frozen_count, so repeated freezes count once and
// match the single decrement in unfreeze. A repeat renews the countdown to 10, which the last test
// cuts to 3 if the completed reset is the lone holding reason.
void freeze(PALDeviceInfo_t* e) {
  if (e->DevState & PAL_DEVSTATE_FROZEN) {
    e->FreezeCountdown = kFreezeSeconds;
  } else {
    e->DevState |= PAL_DEVSTATE_FROZEN;
    if (e->FreezeCountdown == 0) e->FreezeCountdown = kFreezeSeconds;
    ++PALMGR.frozen_count;
  }
  // A freeze held only by a completed reset is a short settling time.
  if ((e->extDevState & PAL_FREEZE_HOLDING) == PAL_FREEZE_AFTER_RESET) e->FreezeCountdown = kFreezeAfterResetSeconds;
}

void unfreeze(u32 device, PALDeviceInfo_t* e) {
  // A holding reason outranks the request. pal_unfreeze_device clears those reasons first;
  // PAL_DSC_UNFREEZE does not, so that code has no effect while one is left.
  if (!(e->DevState & PAL_DEVSTATE_FROZEN) || (e->extDevState & PAL_FREEZE_HOLDING)) return;
  e->DevState &= static_cast<u8>(~PAL_DEVSTATE_FROZEN);
  e->FreezeCountdown = 0;
  if (PALMGR.frozen_count > 0) --PALMGR.frozen_count;
  restart(device);
}

void reset_completed(u32 device, PALDeviceInfo_t* e) {
  u32 cmds = pal_cmds_outstanding(device);
  if (cmds) UART_Print("D%03u reset completed with cmds=%u\n", device, cmds);
  e->DevState &= static_cast<u8>(~PAL_DEVSTATE_RESET);
  // A completed reset gives the next failure its full two retries again.
  e->ResetRetryCount = 0;
  // The modulo keeps the index inside the path array whatever ActivePath holds.
  const PALPath_t& a = e->Path[e->ActivePath % PAL_MAX_PATHS];
  // Depth 1 is the controller's own phy, so only a path of depth 2 or more has a parent expander
  // to look up.
  PALDeviceInfo_t* parent = a.Depth >= 2 && a.ParentIndex < PAL_NO_DEVICE ? pal_device(a.ParentIndex) : nullptr;
  if (parent && parent->PALDeviceType == PAL_DEVICE_EXPANDER && PALMGR.MgmtDevice[a.ParentIndex]) {
    // Adds the parent's phys that lead to this device to the parent's reset map. OR keeps the bits
    // left by other devices.
    for (u32 w = 0; w < PAL_PHY_MAP_WORDS; ++w) PALMGR.MgmtDevice[a.ParentIndex]->ResetPhyMap[w] |= a.ParentPhyMap[w];
  }
  // Commands resume only after the device had a moment to settle.
  if (e->PALDeviceType != PAL_DEVICE_EXPANDER && !(e->DevState & PAL_DEVSTATE_FROZEN)) {
    // Has the effect of freeze with this one reason, a countdown of 3. A device already frozen is
    // passed over, so it keeps its own countdown and is not counted twice.
    e->extDevState |= PAL_FREEZE_AFTER_RESET;
    e->DevState |= PAL_DEVSTATE_FROZEN;
    e->FreezeCountdown = kFreezeAfterResetSeconds;
    ++PALMGR.frozen_count;
  }
}

void reset_failed(u32 device, PALDeviceInfo_t* e) {
  u32 cmds = pal_cmds_outstanding(device);
  if (cmds) UART_Print("WARNING: D%03u reset failed with cmds=%u\n", device, cmds);
  // RESET must be off before the retry, or begin_reset would take the old reset for one in
  // progress and send nothing.
  e->DevState &= static_cast<u8>(~PAL_DEVSTATE_RESET);
  // Counts 0 and 1 lead to a retry. At 2 the failure is final: the event is raised and the drive
  // restarted. The count returns to 0 on a completed reset or on PAL_DSC_CLEAR.
  if (e->ResetRetryCount < kMaxResetRetries) {
    ++e->ResetRetryCount;
    u32 adapter_result = 0;
    pal_reset_device(device, PAL_ACTIVE_PATH, &adapter_result);
    // Tests the adapter's own answer, because the return value is also 0 for a refusal with no
    // commands waiting.
    if (adapter_result == 0) {
      restart(device);
      return;
    }
    // A retry the adapter refuses does not use up another attempt; it goes to the lockup, with the
    // device number passed along.
    UART_Print("ERROR: PAL_API_CDTM D%03u reset-retry failed with cmds=%u, locking up\n", device,
               pal_cmds_outstanding(device));
    lockup_at(__func__, PAL_API_FILE, __LINE__, LU_SMGR_RESET_TARGET_ERROR, device);
  }
  PAL_API_DeviceResetFailed(device);
  restart(device);
}

}  // namespace

// Entries past the drive numbers have no pdd record and count as idle, so reset_result returns 0
// for them even after a refusal.
u32 pal_cmds_outstanding(u32 device) { return device < PDD_DRIVES ? pdd[device].outstanding : 0; }

bool pal_drive_present(u32 device) {
  return device < PDD_DRIVES && (drive_present(device) || non_disk_device_present(device));
}

void pal_debug_assert(const char* expression, const char* function, u32 line) {
  UART_Print("DEBUG ASSERT: %s file=%s function=%s line=%d\n", expression, PAL_API_FILE, function,
             static_cast<int>(line));
}

// Adapter and handle must match on the same path. Every present path is searched, not just the
// active one, so a report that arrives for a standby path still finds its device. The lowest
// device number wins, and path may be null when the caller needs only the device.
u32 pal_find_device(u8 adapter, u64 handle, u32* path) {
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    PALDeviceInfo_t* e = pal_in_use(d);
    if (!e) continue;
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (pal_path_present(e, p) && e->Path[p].Adapter == adapter && e->Path[p].Handle == handle) {
        if (path) *path = p;
        return d;
      }
    }
  }
  if (path) *path = PAL_NO_PATH;
  return PAL_NO_DEVICE;
}

// A missing entry and an out-of-range number also give 0, so the result alone does not prove that
// path 0 is in use.
u32 PAL_API_GetDevicePath(u32 device) {
  if (device >= PAL_DEVICE_TABLE_ENTRIES) {
    pal_debug_assert("device < PAL_DEVICE_TABLE_ENTRIES", __func__, __LINE__);
    return 0;
  }
  PALDeviceInfo_t* e = pal_device(device);
  return e ? e->ActivePath : 0;
}

// Without a device the handle is set to all ones, the value PAL_API_DeviceITNexusReset treats as
// no handle.
u32 PAL_API_GetDeviceHandle(u32 device, u64* handle) {
  PALDeviceInfo_t* e = pal_in_use(device);
  if (!e) {
    *handle = ~0ull;
    return 4;
  }
  *handle = e->Path[e->ActivePath % PAL_MAX_PATHS].Handle;
  return 0;
}

// A directly attached device gets its bits from its own phys. A deeper one takes over the map of
// the parent path it hangs off, so the parent's map must be filled in before its children ask. An
// index or path out of range gives 0.
u32 PAL_API_GetDevCtlrPhyMap(const PALDeviceDescriptor* d) {
  if (d->Depth == 1) return pal_ctlr_phy_bits(d->PALRootPtr ? d->PALRootPtr->adapter_number : 0, d->ParentPhyMap[0]);
  if (d->ParentIndex <= PAL_SGPIO_INDEX && d->ParentPath < PAL_MAX_PATHS) {
    PALDeviceInfo_t* parent = pal_device(d->ParentIndex);
    return parent ? parent->Path[d->ParentPath].CtlrPhyMap : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Task management

u32 PAL_API_AbortTask(u32 device, u32 path, u32 tag, PALPhyReq_t* request) {
  target t;
  if (!resolve(device, path, &t)) return PAL_NOT_SUPPORTED;
  // Aborting one task leaves no mark on the device, so no state has to be cleared afterwards.
  return t.root->PALAdapterOps.AbortTask(t.adapter, t.handle, tag, request);
}

u32 PAL_API_AbortTaskSet(u32 device, u32 path, u32 lun) {
  target t;
  // The bit stays until an abort report clears it or a reset begins.
  if (!resolve_and_mark(device, path, &t, PAL_DEVSTATE_ABORT_TASK_SET, 0)) return PAL_NOT_SUPPORTED;
  return t.root->PALAdapterOps.AbortTaskSet(t.adapter, t.handle, lun);
}

// Uses the same state bit as the abort, so the same reports end it.
u32 PAL_API_ClearTaskSet(u32 device, u32 path, u32 lun) {
  target t;
  if (!resolve_and_mark(device, path, &t, PAL_DEVSTATE_ABORT_TASK_SET, 0)) return PAL_NOT_SUPPORTED;
  return t.root->PALAdapterOps.ClearTaskSet(t.adapter, t.handle, lun);
}

// A query is marked in extDevState, not DevState. Its own completion codes, plain or ALT, clear
// the bit.
u32 PAL_API_QueryTask(u32 device, u32 path, u32 tag, PALPhyReq_t* request, void* response) {
  target t;
  if (!resolve_and_mark(device, path, &t, 0, PAL_EXT_QUERY_TASK)) return PAL_NOT_SUPPORTED;
  return t.root->PALAdapterOps.QueryTask(t.adapter, t.handle, tag, request, response);
}

u32 PAL_API_QueryTaskSet(u32 device, u32 path, u32 lun, void* response) {
  target t;
  if (!resolve_and_mark(device, path, &t, 0, PAL_EXT_QUERY_TASK_SET)) return PAL_NOT_SUPPORTED;
  return t.root->PALAdapterOps.QueryTaskSet(t.adapter, t.handle, lun, response);
}

u32 PAL_API_QueryAsyncEvent(u32 device, u32 path, u32 lun, void* response) {
  target t;
  if (!resolve_and_mark(device, path, &t, 0, PAL_EXT_QUERY_ASYNC_EVENT)) return PAL_NOT_SUPPORTED;
  return t.root->PALAdapterOps.QueryAsyncEvent(t.adapter, t.handle, lun, response);
}

// Shares the RESET bit with the device reset: while one is running, a second request returns 0
// without being sent. Unlike begin_reset it records no path, clock or drive mark. A device being
// removed is reset without the bit.
u32 PAL_API_ResetLU(u32 device, u32 path, u32 lun) {
  target t;
  if (!resolve(device, path, &t)) return PAL_NOT_SUPPORTED;
  if (!(t.entry->DevState & PAL_DEVSTATE_REMOVING)) {
    // The guard ends with this block, before the adapter is called.
    OS_global_lock_guard g;
    if (t.entry->DevState & PAL_DEVSTATE_RESET) return 0;
    t.entry->DevState |= PAL_DEVSTATE_RESET;
  }
  return t.root->PALAdapterOps.ResetLU(t.adapter, t.handle, lun);
}

// adapter_result carries the adapter's own answer, which the return value can hide: a refusal with
// no commands outstanding returns 0. It starts as PAL_NOT_SUPPORTED for a path that does not
// resolve, and is 0 when a reset is already running. Callers that must know whether the adapter
// took the reset test it, not the return value.
u32 pal_reset_device(u32 device, u32 path, u32* adapter_result) {
  *adapter_result = PAL_NOT_SUPPORTED;
  target t;
  if (!resolve(device, path, &t)) return PAL_NOT_SUPPORTED;
  bool removing;
  if (!begin_reset(device, t, false, &removing)) {
    *adapter_result = 0;
    return 0;
  }
  UART_Print("PALResetDevice: D%03u, p%u -- handle=0x%08X\n", device, t.path, static_cast<u32>(t.handle));
  u32 rc = t.root->PALAdapterOps.ResetDevice(t.adapter, t.handle);
  *adapter_result = rc;
  return reset_result(device, rc, removing);
}

u32 PAL_API_ResetDevice(u32 device, u32 path) {
  u32 adapter_result;
  return pal_reset_device(device, path, &adapter_result);
}

u32 PAL_API_DeviceITNexusReset(u32 device, u32 path) {
  target t;
  if (!resolve(device, path, &t)) return PAL_NOT_SUPPORTED;
  bool removing;
  // Read before begin_reset sets the mark, so that an unsupported operation can put the old value
  // back.
  const u8 was_pending = device < PDD_DRIVES ? pdd[device].reset : 0;
  if (!begin_reset(device, t, true, &removing)) return 0;
  u32 rc = kTaskMgmtBusy;
  // Without a handle nothing is sent, and kTaskMgmtBusy then counts as a refusal: it raises the
  // event unless the device is being removed, and reaches the caller only while commands wait.
  if (t.handle != ~0ull) {
    UART_Print("PALResetDevice: D%03u, p%u -- handle=0x%08X\n", device, t.path, static_cast<u32>(t.handle));
    rc = t.root->PALAdapterOps.DeviceITNexusReset(t.adapter, t.handle);
  }
  if (rc == PAL_NOT_SUPPORTED) {
    // An adapter without the operation tried nothing: the drive is as it
    // was, and the caller is told the reset was not done. Counting it as a
    // failed reset would fail a healthy drive.
    OS_global_lock_guard g;
    // For a device being removed begin_reset set no RESET bit, so there is none of its own to take
    // back.
    if (!removing) t.entry->DevState &= static_cast<u8>(~PAL_DEVSTATE_RESET);
    if (device < PDD_DRIVES) pdd[device].reset = was_pending;
    return rc;
  }
  return reset_result(device, rc, removing);
}

// ---------------------------------------------------------------------------
// The device-state machine

void pal_apply_state_code(u32 device, u32 code) {
  // Takes no lock itself; PAL_API_CompleteDeviceTaskMgmt calls it with the global lock held.
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  // Named codes run an action, while the default case takes the code itself as DevState bits to
  // set.
  switch (code) {
    case PAL_DSC_CLEAR:
      // A clear must not wipe the failed mark, so a device being removed keeps its whole state
      // byte.
      if (!(e->DevState & PAL_DEVSTATE_REMOVING)) {
        e->DevState = 0;
        e->ResetRetryCount = 0;
      }
      return;
    case PAL_DSC_FREEZE:
      freeze(e);
      return;
    case PAL_DSC_RESET_FAILED:
      reset_failed(device, e);
      return;
    case PAL_DSC_ABORT_DONE_OUTSTANDING:
      e->DevState &= static_cast<u8>(~PAL_DEVSTATE_ABORT_TASK_SET);
      // With nothing outstanding the drive goes on at once. Otherwise ABORT_PENDING records that
      // commands remain, unless a reset is running and will deal with them.
      if (pal_cmds_outstanding(device) == 0)
        restart(device);
      else if (!(e->DevState & PAL_DEVSTATE_RESET))
        e->DevState |= PAL_DEVSTATE_ABORT_PENDING;
      return;
    case PAL_DSC_UNFREEZE:
      unfreeze(device, e);
      return;
    case PAL_DSC_ABORT_TASK_SET_DONE: {
      u32 cmds = pal_cmds_outstanding(device);
      if (cmds) UART_Print("D%03u Abort Task Set completed with cmds=%u\n", device, cmds);
      // This code restarts the drive however many commands are left; the count is only logged.
      e->DevState &= static_cast<u8>(~PAL_DEVSTATE_ABORT_TASK_SET);
      restart(device);
      return;
    }
    case PAL_DSC_RESET_DONE:
      reset_completed(device, e);
      return;
    case PAL_DSC_QUERY_TASK:
    case PAL_DSC_QUERY_TASK_ALT:
      e->extDevState &= ~static_cast<u32>(PAL_EXT_QUERY_TASK);
      return;
    case PAL_DSC_QUERY_TASK_SET:
    case PAL_DSC_QUERY_TASK_SET_ALT:
      e->extDevState &= ~static_cast<u32>(PAL_EXT_QUERY_TASK_SET);
      return;
    case PAL_DSC_QUERY_ASYNC_EVENT:
    case PAL_DSC_QUERY_ASYNC_EVENT_ALT:
      e->extDevState &= ~static_cast<u32>(PAL_EXT_QUERY_ASYNC_EVENT);
      return;
    case PAL_DSC_ITN_RESET_FAILED:
      UART_Print("WARNING: D%03u I_T Nexus reset failed\n", device);
      e->DevState &= static_cast<u8>(~PAL_DEVSTATE_RESET);
      // The bit stays until the next nexus reset begins. No retry is made here.
      e->extDevState |= PAL_EXT_ITN_RESET_FAILED;
      restart(device);
      return;
    default: {
      // Just the low byte is kept, as DevState is one byte. A code with RESET and UNAVAILABLE sets
      // both on a device with one path, but RESET alone on a device with two.
      u8 bits = static_cast<u8>(code);
      // A device with another path is not unavailable: I/O moves there.
      if (pal_path_count(e) >= 2) bits &= static_cast<u8>(~PAL_DEVSTATE_UNAVAILABLE);
      e->DevState |= bits;
      if (bits & PAL_DEVSTATE_RESET) mark_reset_pending(device);
      return;
    }
  }
}

void PAL_API_CompleteDeviceTaskMgmt(u8 adapter, u64 handle, u32, u32 code) {
  OS_global_lock_guard g;
  // State belongs to the whole device, so the path the report came over is not asked for. A handle
  // that matches no device is dropped.
  u32 device = pal_find_device(adapter, handle, nullptr);
  if (device == PAL_NO_DEVICE) return;
  pal_apply_state_code(device, code);
}

void PAL_API_SetDeviceState(u8 adapter, u64 handle, u32 lun, u32 code) {
  // Only the low byte selects the action: 0x0123 is handled as 0x23.
  PAL_API_CompleteDeviceTaskMgmt(adapter, handle, lun, code & 0xFF);
}

void pal_freeze_device(u32 device, u32 reason) {
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  // The reason goes in before freeze runs, because freeze reads the holding reasons to choose
  // between the short and the long countdown.
  e->extDevState |= reason;
  freeze(e);
}

void pal_unfreeze_device(u32 device) {
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  // These reasons must go first, or unfreeze would see a holder and return with the device still
  // frozen.
  e->extDevState &= ~(PAL_FREEZE_HOLDING | static_cast<u32>(PAL_FREEZE_EXPANDER));
  unfreeze(device, e);
}

void PAL_API_DeviceForceIoFreeze(u8 adapter, u64 handle, u32 reason) {
  OS_global_lock_guard g;
  u32 device = pal_find_device(adapter, handle, nullptr);
  if (device != PAL_NO_DEVICE) pal_freeze_device(device, reason);
}

void PAL_API_DeviceForceIoUnfreeze(u8 adapter, u64 handle) {
  OS_global_lock_guard g;
  u32 device = pal_find_device(adapter, handle, nullptr);
  if (device != PAL_NO_DEVICE) pal_unfreeze_device(device);
}

// ---------------------------------------------------------------------------
// The active path

void pal_note_active_path_change(u32 device) {
  if (is_device_in_raid_offload_unit(device)) set_accel_host_event_notification(kAccelPathChanged);
}

// Moves to the lowest-numbered other path that is present and may be swapped to: with path 1
// active and 0 and 2 present, it takes 0. With no such path the device is frozen for the given
// reason instead. The round robin's lastUsedPath is neither read nor moved.
void PAL_API_DeviceSwapActivePath(u32 device, u32 reason) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (p == e->ActivePath || !pal_path_present(e, p) || (e->Path[p].Flags & PAL_PATHFLAG_NO_SWAP)) continue;
    e->ActivePath = static_cast<u8>(p);
    pal_note_active_path_change(device);
    return;
  }
  pal_freeze_device(device, reason);
}

void PAL_API_SetDeviceActivePath(u32 device) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  u32 old = e->ActivePath;
  u32 map = e->PathMap & 0xF;
  if (map == 0) {
    e->ActivePath = 0;
  } else if (pal_path_count(e) == 1) {
    // The index of the lowest set bit is the path number: map 0100 in binary gives 2.
    // __builtin_ctz needs a nonzero map, which the first branch ensures.
    e->ActivePath = static_cast<u8>(__builtin_ctz(map));
  } else {
    // Round robin over devices: spread multi-path devices over the paths.
    for (u32 k = 1; k <= PAL_MAX_PATHS; ++k) {
      // Starts one past the last choice and wraps, trying the last choice itself at the end. With
      // four paths, lastUsedPath 1 and paths 0 and 1 present, it tries 2 and 3 and settles on 0.
      u32 p = (lastUsedPath + k) % PAL_MAX_PATHS;
      if (map >> p & 1) {
        e->ActivePath = static_cast<u8>(p);
        lastUsedPath = static_cast<u8>(p);
        break;
      }
    }
  }
  if (e->ActivePath != old) {
    // A SATA device is affiliated with the initiator that last reached it:
    // a reset on the old path releases it. A path that is gone has nothing
    // to release.
    if (e->PALDeviceType == PAL_DEVICE_SATA && (PALMGR.flags & PAL_MGR_DISCOVERY_DONE) && pal_path_present(e, old)) {
      u32 adapter_result = 0;
      // The old path is named outright because ActivePath already holds the new one. begin_reset
      // takes the global lock guard again while this function holds it, so the code relies on the
      // guard nesting.
      pal_reset_device(device, old, &adapter_result);
      if (adapter_result != 0) {
        UART_Print("SATA D%03u reset failed on affiliation change, cmds=%u, locking up\n", device,
                   pal_cmds_outstanding(device));
        lockup_at(__func__, PAL_API_FILE, __LINE__, LU_SMGR_RESET_TARGET_ERROR, device);
      }
    }
    pal_note_active_path_change(device);
  }
  // A usable active path ends a freeze, but not while a reset is due or running, since the device
  // is not ready for commands then.
  if ((e->DevState & PAL_DEVSTATE_FROZEN) && !(e->DevState & (PAL_DEVSTATE_PRE_RESET | PAL_DEVSTATE_RESET)) &&
      pal_path_present(e, e->ActivePath))
    pal_unfreeze_device(device);
}

// ---------------------------------------------------------------------------
// Adapter failure and restart

void PAL_API_FailAdapter(u8 adapter) {
  if (adapter >= PAL_MAX_ADAPTERS) return;
  PALRoot[adapter].state = PAL_ADAPTER_FAILED;
  UART_Print("Adapter %u Failed !!!\n", adapter);
  for (u32 d = 0; d < PAL_DEVICE_TABLE_ENTRIES; ++d) {
    PALDeviceInfo_t* e = pal_device(d);
    if (!e) continue;
    const PALPath_t& a = e->Path[e->ActivePath % PAL_MAX_PATHS];
    // Fails only drives whose active path runs over this adapter; a drive active on another
    // adapter is left alone. The root pointer is tested too, so an empty path record cannot match
    // by adapter number alone.
    if (a.PALRootPtr && a.Adapter == adapter && pal_drive_present(d)) fail_drive(d, nullptr, kFailReasonAdapterFailed);
  }
}

void PAL_API_RestartAdapter(u8 adapter) {
  if (adapter >= PAL_MAX_ADAPTERS) return;
  PALRootRecord& r = PALRoot[adapter];
  // A failed adapter stays failed; the restart request below is recorded all the same.
  if (r.state != PAL_ADAPTER_FAILED) r.state = 0;
  r.flags |= PAL_ADAPTER_RESTART_REQUESTED;
  u32 cmds = IoPathVars.adapter_outstanding[adapter];
  // With commands still outstanding only the request flag is left behind, and the delay counter
  // and recovery are not touched.
  if (cmds) {
    UART_Print("Adapter %u Bus Reset completed, cmds=%u\n", adapter, cmds);
    return;
  }
  u8 c = bus_reset_delay_counter[adapter];
  // A counter from 4 to 8 is shortened by 3, so 6 becomes 3. Any other value is set to 0 and
  // recovery starts at once.
  if (c >= 4 && c <= 8) {
    bus_reset_delay_counter[adapter] = static_cast<u8>(c - 3);
  } else {
    bus_reset_delay_counter[adapter] = 0;
    start_reset_recovery(adapter);
  }
}

