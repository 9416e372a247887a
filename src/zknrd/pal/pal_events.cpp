// Adapter events: what PAL_MGR_SetEvent does at once, the event ring, and
// the PAL_EVENT task that drains it into the device table and the
// firmware's hot-plug handling.
#include "cli/uart.h"
#include "core/drive_params.h"
#include "encl/encl.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "raid/reset_recovery.h"
#include "ris/ris.h"
#include "ris/drive_state.h"
#include "ris/raid_offload.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

PALEvent* PALEvtBuff;
u32 PALEvtQWrPtr;
u32 PALEvtQRdPtr;
u32 PALMgr_Events;
u32 PAL_Task_started;
u32 PALHotRemovedEventCount;
u8 disable_hot_plug_events;
u32 held_drive_removals;

namespace {

constexpr u32 kFailReasonResetFailed = 56;
constexpr u32 kAccelPathChanged = 0x80000000u;
constexpr u8 kHotPlugDroppedMark = 0x80;
constexpr u16 kReasonLinkLost = 10;
constexpr u32 kPresentMapInserted = 2;

// Interrupt, timer and task threads all produce; one record is written at
// a time. Taken after the global lock when both are needed.
OS_spinlock producer_lock = {1, OS_SPINLOCK_NO_OWNER, 0, 0, {}, 0};

u32 load(const u32* v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }

// Producer lock held.
void enqueue(const PALEvent* event, u8 code) {
  u32 wr = load(&PALEvtQWrPtr);
  u32 next = (wr + 1) % PAL_EVENT_RING_SIZE;
  if (!PALEvtBuff) lockup_at(__func__, PAL_MGR_FILE, __LINE__, LU_NULL_PAL_PTR, 0);
  if (next == load(&PALEvtQRdPtr)) lockup_at(__func__, PAL_MGR_FILE, __LINE__, LU_PAL_EVENT_OVERFLOW, code);
  bool was_empty = wr == load(&PALEvtQRdPtr);
  PALEvent* slot = &PALEvtBuff[wr];
  *slot = *event;
  slot->Skip = 0;
  slot->Code = code;
  // The index moves before the wake-up: a task woken by an empty ring that
  // did not see the record yet would sleep through it.
  __atomic_store_n(&PALEvtQWrPtr, next, __ATOMIC_SEQ_CST);
  // A removal also wakes a task that holds an insertion (it fails the
  // removed drive at once, see hot_plug.cpp).
  if (was_empty || code == PAL_EVT_DEVICE_REMOVED) OS_event_flags_set(&PALMgr_Events, EVENT_SLOT_PAL_EVENT, 0);
}

void queue(const PALEvent* event, u8 code) {
  OS_AcquireSpinLock(&producer_lock);
  enqueue(event, code);
  OS_ReleaseSpinLock(&producer_lock);
}

void device_added(PALEvent* event) {
  OS_global_lock_guard g;
  u32 index = PAL_MGR_AddDevice(event->Descriptor);
  // Before discovery is done the scan reports what it found; the SGPIO
  // device is no drive to hot-plug.
  if (!(PALMGR.flags & PAL_MGR_DISCOVERY_DONE)) return;
  if (!event->Descriptor || event->Descriptor->PALDeviceType == PAL_DEVICE_SGPIO || index > PAL_SGPIO_INDEX) return;
  PALDeviceInfo_t* e = pal_device(index);
  OS_AcquireSpinLock(&producer_lock);
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
    if (pal_path_present(e, p) && e->Path[p].Adapter == event->Adapter && e->Path[p].Handle == event->Handle)
      e->Path[p].PendingAddEvent = &PALEvtBuff[load(&PALEvtQWrPtr)];
  enqueue(event, PAL_EVT_DEVICE_ADDED);
  OS_ReleaseSpinLock(&producer_lock);
}

// Devices on the expander's phys whose active path hangs under it lose
// their parent's path: they wait for it frozen.
void freeze_children(u32 expander, u64 handle) {
  PALDeviceInfo_t* x = pal_device(expander);
  for (u32 phy = 0; phy < PAL_MAX_EXP_PHYS; ++phy) {
    u32 child = x->PhyToIndex[phy];
    if (child >= PAL_TOP_MGMT_INDEX) continue;
    PALDeviceInfo_t* c = pal_in_use(child);
    if (!c || !(c->DevFlags & PAL_DEVFLAG_END_DEVICE) || pal_is_mgmt_type(c->PALDeviceType)) continue;
    if (c->Path[c->ActivePath % PAL_MAX_PATHS].ParentHandle != handle) continue;
    c->extDevState |= PAL_FREEZE_PARENT_REMOVED;
    pal_apply_state_code(child, PAL_DSC_FREEZE);
  }
}

void device_removed(PALEvent* event, u32 device, u32 path) {
  if (device == PAL_NO_DEVICE) return;
  bool multi;
  {
    OS_global_lock_guard g;
    PALDeviceInfo_t* e = pal_device(device);
    PALPath_t& p = e->Path[path];
    if (PALEvent* pending = p.PendingAddEvent) {
      // The add was never handled: undo it here, and let the task pass
      // over its record.
      if (PALRootRecord* root = p.PALRootPtr) root->PALAdapterOps.RemoveDevHandle(root, pending->Handle);
      p.PendingAddEvent = nullptr;
      PAL_MGR_RemoveDevice(device, path, 0);
      pending->Skip |= 1;
      return;
    }
    multi = pal_path_count(e) >= 2;
    if (multi && e->PALDeviceType == PAL_DEVICE_EXPANDER) freeze_children(device, event->Handle);
    if (!multi && !disable_hot_plug_events) {
      if (load(&PAL_Task_started) == 1) IoPathVars.adapter_restart_pending = 1;
      ++PALHotRemovedEventCount;
    }
  }
  if (multi) {
    hot_plug_handlers.device_path_hot_removal(event);
    {
      OS_global_lock_guard g;
      PAL_MGR_RemoveDevice(device, path, 0);
    }
    queue(event, PAL_EVT_PATH_LOG);
    return;
  }
  PAL_API_DeviceForceIoUnfreeze(event->Adapter, event->Handle);
  queue(event, PAL_EVT_DEVICE_REMOVED);
}

// ---------------------------------------------------------------------------
// The task's handling of one record

// Sleeps a tick at a time, at most PAL_WAIT_TICKS, while busy; true when
// it is still busy at the end.
bool wait_while(u32 drive, bool (*busy)(u32)) {
  for (u32 ticks = 0; busy(drive) && ticks < PAL_WAIT_TICKS; ++ticks) OS_sleep(1);
  return busy(drive);
}

bool has_outstanding(u32 drive) { return pal_cmds_outstanding(drive) != 0; }
bool resetting_or_outstanding(u32 device) {
  PALDeviceInfo_t* e = pal_device(device);
  return (e && (e->DevState & (PAL_DEVSTATE_RESET | PAL_DEVSTATE_ABORT_TASK_SET))) || has_outstanding(device);
}

// Moves a hot-added device from its temporary index to the persistent one
// it belongs at; the index where it now is.
u32 move_to_persistent(u32 temp) {
  PALDeviceInfo_t* t = pal_device(temp);
  u32 to = t->PersistentIndex;
  if (to >= PAL_MAX_DEVICES) return temp;
  u32 cmds = pal_cmds_outstanding(to);
  UART_Print("Waiting for %u outstanding req on D%03u to be aborted\n", cmds, to);
  // The old device's commands end through its removal; a drive that never
  // gives them back must not stall every later event.
  if (wait_while(to, has_outstanding))
    sob_warning("D%03u still has %u outstanding req, moving D%03u there\n", to, pal_cmds_outstanding(to), temp);
  UART_Print("Hot-added device moved from pos D%03u to persistent pos D%03u\n", temp, to);
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = pal_device(to);
  *e = *t;
  e->Moved = 0;
  ++PALMGR.device_count;
  PAL_API_UpdateParentPhyToIndex(to, PAL_ACTIVE_PATH);
  if (e->PALDeviceType == PAL_DEVICE_EXPANDER) {
    if (PALMGR.MgmtDevice[to] && PALMGR.MgmtDevice[temp]) *PALMGR.MgmtDevice[to] = *PALMGR.MgmtDevice[temp];
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
      if (pal_path_present(e, p)) PAL_API_UpdateChildPhyToIndex(temp, to, p);
  }
  PAL_MGR_RemoveDevice(temp, PAL_ACTIVE_PATH, 1);
  e->DevFlags |= PAL_DEVFLAG_PERSISTENT;
  return to;
}

void handle_added(PALEvent*, u32 device) {
  PALDeviceInfo_t* e = pal_device(device);
  if (pal_path_count(e) >= 2 && pal_drive_present(device)) {
    ses_update_enclosure_drive_presentmap(device, kPresentMapInserted);
    hot_plug_handlers.device_redundant_path_add(device);
  } else {
    if (e->Moved) {
      device = move_to_persistent(device);
      e = pal_device(device);
    }
    if (e->PathMap) hot_plug_handlers.device_hot_plug(device);
  }
  if (pal_is_mgmt_type(e->PALDeviceType)) PALMGR.flags |= PAL_MGR_MGMT_CHANGED;
  if (is_device_in_raid_offload_unit(device)) set_accel_host_event_notification(kAccelPathChanged);
}

void handle_removed(PALEvent* event, u32 device, u32 path) {
  hot_plug_handlers.device_hot_removal(device, path);
  wait_while(device, resetting_or_outstanding);
  PALRootRecord* root = pal_device(device)->Path[path].PALRootPtr;
  if (root) root->PALAdapterOps.RemoveDevHandle(root, event->Handle);
  OS_global_lock_guard g;
  PAL_MGR_RemoveDevice(device, PAL_ACTIVE_PATH, 0);
  if (pal_is_mgmt_type(pal_device(device)->PALDeviceType)) PALMGR.flags |= PAL_MGR_MGMT_CHANGED;
  if (PALHotRemovedEventCount && --PALHotRemovedEventCount == 0 && IoPathVars.adapter_restart_pending == 1) {
    IoPathVars.adapter_restart_pending = 0;
    restart_adapter(event->Adapter);
  }
}

// A removal that is not handled still gives the adapter its handle back:
// the adapter holds its later topology changes until the removed device's
// handle is released, and the device stays in the table for the rescan
// (hot-plug events off) or is not there any more.
void release_dropped_removal(const PALEvent* rec) {
  if (rec->Code != PAL_EVT_DEVICE_REMOVED) return;
  if (PALRootRecord* root = pal_root(rec->Adapter)) root->PALAdapterOps.RemoveDevHandle(root, rec->Handle);
}

void handle_record(PALEvent* rec) {
  u32 path = PAL_NO_PATH;
  u32 device;
  bool dropped = false;
  {
    OS_global_lock_guard g;
    device = pal_find_device(rec->Adapter, rec->Handle, &path);
    if (device == PAL_NO_DEVICE && rec->Code != PAL_EVT_PATH_LOG && rec->Code != PAL_EVT_BAE && rec->Code != PAL_EVT_PORT)
      rec->Skip |= 1;
    // The record leaves the ring now, handled or dropped: a path must not
    // keep pointing at a slot that will hold another record.
    if (rec->Code == PAL_EVT_DEVICE_ADDED && device != PAL_NO_DEVICE &&
        pal_device(device)->Path[path].PendingAddEvent == rec)
      pal_device(device)->Path[path].PendingAddEvent = nullptr;
    if (disable_hot_plug_events) {
      if (disable_hot_plug_events & 0x01) disable_hot_plug_events |= kHotPlugDroppedMark;
      if (rec->Code == PAL_EVT_DEVICE_REMOVED && device < MAX_DRIVES) held_drive_removals |= 1u << device;
      dropped = true;
    } else {
      dropped = rec->Skip & 1;
    }
  }
  if (dropped) {
    release_dropped_removal(rec);
    return;
  }
  switch (rec->Code) {
    case PAL_EVT_DEVICE_ADDED:
      handle_added(rec, device);
      return;
    case PAL_EVT_DEVICE_REMOVED:
      handle_removed(rec, device, path);
      return;
    case PAL_EVT_PORT:
      // After the adapter's own removals (an adapter brought back reports
      // those first): it announces what it found meanwhile, and the drives
      // whose bring-up it could not carry are brought up now.
      if (PALRootRecord* root = pal_root(rec->Adapter)) root->PALAdapterOps.ScanPort(root, rec->Adapter);
      bring_up_drives_awaiting_adapter(rec->Adapter);
      return;
    case PAL_EVT_PATH_LOG:
      log_event(1, 7, 0, rec->Data[1], 1, 1, rec->Data[0], rec->Data[2]);
      return;
    case PAL_EVT_PATH_REMOVED:
      hot_plug_handlers.device_path_hot_removal(rec);
      return;
    case PAL_EVT_RESET_FAILED:
      fail_drive(device, nullptr, kFailReasonResetFailed);
      return;
    case PAL_EVT_BAE:
      hot_plug_handlers.device_bae(rec);
      return;
    case PAL_EVT_UNFREEZE:
      return;
    case PAL_EVT_EXP_BROADCAST: {
      u8 phy = pal_event_phy(rec);
      u16 reason = pal_event_reason(rec);
      if (reason == kReasonLinkLost && !(pal_device(device)->DevState & PAL_DEVSTATE_UNAVAILABLE))
        check_expander_phy_status(device);
      log_event(2, 6, reason, drive_box_index(device), device, phy, 0, 0);
      return;
    }
    default:
      UART_Print("Unhandled PAL Event 0x%X\n", rec->Code);
      return;
  }
}

// An event of the layer's own for the device's active path.
void raise_on_active_path(u32 device, u8 code, u32 word0) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  const PALPath_t& a = e->Path[e->ActivePath % PAL_MAX_PATHS];
  PALEvent ev{};
  ev.Code = code;
  ev.Adapter = a.Adapter;
  ev.Handle = a.Handle;
  ev.Data[0] = word0;
  PAL_MGR_SetEvent(&ev);
}

}  // namespace

void PAL_MGR_SetEvent(PALEvent* event) {
  u32 path = PAL_NO_PATH;
  u32 device;
  {
    OS_global_lock_guard g;
    device = pal_find_device(event->Adapter, event->Handle, &path);
    if (device != PAL_NO_DEVICE) check_device_iofreeze_timeout(device);
  }
  PALDeviceInfo_t* e = pal_device(device);
  bool mgmt = device != PAL_NO_DEVICE && e && pal_is_mgmt_type(e->PALDeviceType);
  switch (event->Code) {
    case PAL_EVT_DEVICE_ADDED:
      device_added(event);
      return;
    case PAL_EVT_DEVICE_REMOVED:
      device_removed(event, device, path);
      return;
    case PAL_EVT_BAE:
      if (PALMGR.bae_flags & 0x01) queue(event, event->Code);
      return;
    case PAL_EVT_FREEZE:
      if (!mgmt) PAL_API_DeviceForceIoFreeze(event->Adapter, event->Handle, PAL_FREEZE_EVENT);
      return;
    case PAL_EVT_UNFREEZE:
      if (mgmt) return;
      if (device != PAL_NO_DEVICE) {
        OS_global_lock_guard g;
        e->extDevState &= ~static_cast<u32>(PAL_FREEZE_EVENT);
      }
      PAL_API_DeviceForceIoUnfreeze(event->Adapter, event->Handle);
      queue(event, event->Code);
      return;
    case PAL_EVT_EXP_BROADCAST_NOW:
      PAL_API_BroadcastExpander(event, device);
      return;
    default:
      queue(event, event->Code);
      return;
  }
}

void PAL_Event_Task(u32) {
  {
    OS_global_lock_guard g;
    // Events queued before the task ran are waiting without a wake-up.
    if (load(&PALEvtQRdPtr) != load(&PALEvtQWrPtr)) OS_event_flags_set(&PALMgr_Events, EVENT_SLOT_PAL_EVENT, 0);
    __atomic_store_n(&PAL_Task_started, 1u, __ATOMIC_SEQ_CST);
  }
  for (;;) {
    u32 flags = 0;
    OS_event_flags_get(&PALMgr_Events, EVENT_SLOT_PAL_EVENT, 0, &flags, OS_WAIT_FOREVER);
    if (thread_exit()) return;
    if (flags != EVENT_SLOT_PAL_EVENT) continue;
    for (u32 rd = load(&PALEvtQRdPtr); rd != load(&PALEvtQWrPtr); rd = load(&PALEvtQRdPtr)) {
      // Told to stop, the task leaves the records still queued: the drives
      // are being left, and the stop frees nothing while a task runs.
      if (thread_exit()) return;
      handle_record(&PALEvtBuff[rd]);
      __atomic_store_n(&PALEvtQRdPtr, (rd + 1) % PAL_EVENT_RING_SIZE, __ATOMIC_SEQ_CST);
    }
  }
}

void PAL_API_ForwardPhyEvent(u32 device, u8 phy, u16 reason) {
  raise_on_active_path(device, PAL_EVT_EXP_BROADCAST, pal_event_word0(phy, 0, reason));
}

void PAL_API_DeviceResetFailed(u32 device) { raise_on_active_path(device, PAL_EVT_RESET_FAILED, 0); }
