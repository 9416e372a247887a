// Expander-wide I/O freeze: an expander and the devices that hang off it
// stop (or move to another path) and resume together; the expander "RF
// mode" broadcast that freezes a whole chain; its console test; and the
// accelerated path's failure-prediction notification.
#include "cli/uart.h"
#include "os/os.h"
#include "raid/drive_error_recovery.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "tasks/task.h"

namespace {

// Stops and resumes I/O for an expander and the devices on its phys, moving a device to another
// usable path where it has one. Freezing leaves PAL_PATHFLAG_NO_SWAP on the paths it takes away,
// and unfreezing uses that mark to find the devices it must release. The broadcast applies the
// same two operations down a chain, recognizing the next expander by a state bit on its parent.
// The table walks run under the global lock; the console test just queues an event.
constexpr u32 kRfMark = PAL_EXT_RF_EXIT_MARK;
constexpr u8 kFixedCurrentSense = 0x1;  // response code, low nibble
constexpr u8 kFailurePrediction = 0x5D;

// An unknown handle and a device that is not an expander both give PAL_NO_DEVICE, which callers
// treat as nothing to do.
u32 expander_of(u8 adapter, u64 handle) {
  u32 x = pal_find_device(adapter, handle, nullptr);
  PALDeviceInfo_t* e = pal_device(x);
  return e && e->PALDeviceType == PAL_DEVICE_EXPANDER ? x : PAL_NO_DEVICE;
}

// The devices on the expander's phys, each once (a wide link has several).
template <typename F>
void for_each_child(u32 expander, F f) {
  // Not checked for null: callers pass an index that expander_of has already looked up.
  PALDeviceInfo_t* x = pal_device(expander);
  // One bit per device index, which holds only while PAL_MAX_DEVICES is at most 32.
  u32 seen = 0;
  for (u32 phy = 0; phy < PAL_MAX_EXP_PHYS; ++phy) {
    u32 c = x->PhyToIndex[phy];
    if (c >= PAL_MAX_DEVICES || c == expander || (seen >> c & 1)) continue;
    seen |= 1u << c;
    PALDeviceInfo_t* e = pal_in_use(c);
    if (e && e->PALDeviceType != PAL_DEVICE_EXPANDER) f(c, e);
  }
}

// The lowest present path other than the active one that may carry I/O.
u32 other_path(const PALDeviceInfo_t* e) {
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
    if (p != e->ActivePath && pal_path_present(e, p) && !(e->Path[p].Flags & PAL_PATHFLAG_NO_SWAP)) return p;
  return PAL_NO_PATH;
}

// Switching paths is preferred because I/O can go on; the device is frozen when no other path is
// present and unmarked.
void move_or_freeze(u32 device, PALDeviceInfo_t* e, u32 reason) {
  u32 p = other_path(e);
  if (p == PAL_NO_PATH) {
    pal_freeze_device(device, reason);
    return;
  }
  e->ActivePath = static_cast<u8>(p);
  pal_note_active_path_change(device);
}

PALPath_t& active(PALDeviceInfo_t* e) { return e->Path[e->ActivePath % PAL_MAX_PATHS]; }

}  // namespace

void PAL_API_ExpanderForceIoFreeze(u8 adapter, u64 handle, u32 reason) {
  OS_global_lock_guard g;
  u32 x = expander_of(adapter, handle);
  if (x == PAL_NO_DEVICE) return;
  pal_freeze_device(x, reason);
  for_each_child(x, [&](u32 c, PALDeviceInfo_t* e) {
    PALPath_t& a = active(e);
    // Marked before the path decision, so later searches stay off this path and the unfreeze can
    // find it.
    a.Flags |= PAL_PATHFLAG_NO_SWAP;
    // A device reached through another expander only has its path marked.
    if (a.ParentIndex != x) return;
    if (pal_path_count(e) <= 1) {
      pal_freeze_device(c, reason);
      UART_Print("D%03u parent entering freeze - halting IO\n", c);
    } else {
      // With paths 0 and 1 and path 0 active, the first freeze marks 0 and moves the device to 1.
      // If the expander behind path 1 freezes as well, path 1 is marked, path 0 is still barred,
      // and the device is frozen.
      move_or_freeze(c, e, reason);
    }
  });
}

void PAL_API_ExpanderForceIoUnFreeze(u8 adapter, u64 handle) {
  OS_global_lock_guard g;
  u32 x = expander_of(adapter, handle);
  if (x == PAL_NO_DEVICE) return;
  pal_unfreeze_device(x);
  for_each_child(x, [&](u32 c, PALDeviceInfo_t* e) {
    bool marked = false;
    // Looks at all paths, not just the active one, because the freeze may have moved the device
    // off the path it marked.
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      PALPath_t& path = e->Path[p];
      if (path.ParentIndex != x || !(path.Flags & PAL_PATHFLAG_NO_SWAP)) continue;
      path.Flags &= static_cast<u8>(~PAL_PATHFLAG_NO_SWAP);
      marked = true;
    }
    // Without a mark from this expander the device was not held by it, so its state is left alone.
    if (!marked) return;
    if (pal_path_count(e) <= 1) {
      pal_unfreeze_device(c);
      UART_Print("D%03u parent exiting freeze - resuming IO\n", c);
      return;
    }
    if (other_path(e) == PAL_NO_PATH) {
      pal_freeze_device(c, PAL_FREEZE_EXPANDER);
      return;
    }
    // A path is known to exist here, so this call moves the device and does not freeze it. One
    // that went from path 0 to path 1 returns to 0 this way.
    move_or_freeze(c, e, PAL_FREEZE_EXPANDER);
    // A device the expander freeze held because it had no other path goes
    // on along the path it now has; nothing else would ever end that
    // freeze (its countdown leaves an expander freeze alone).
    if (e->extDevState & PAL_FREEZE_EXPANDER) {
      e->extDevState &= ~static_cast<u32>(PAL_FREEZE_EXPANDER);
      pal_apply_state_code(c, PAL_DSC_UNFREEZE);
    }
  });
}

void PAL_API_BroadcastExpander(PALEvent* event, u32 expander) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* x = expander < PAL_MAX_DEVICES ? pal_in_use(expander) : nullptr;
  if (!x || x->PALDeviceType != PAL_DEVICE_EXPANDER) return;
  const u32 low = PALMGR.lowest_mgmt_index;
  // The bound on the parent index keeps a path with no valid parent from being looked up in the
  // table.
  auto parent_has = [](PALDeviceInfo_t* e, u32 bits) {
    u32 parent = active(e).ParentIndex;
    PALDeviceInfo_t* pe = parent <= PAL_SGPIO_INDEX ? pal_device(parent) : nullptr;
    return pe && (pe->extDevState & bits);
  };
  if (pal_event_flags(event) & PAL_EVENT_RF_ENTER) {
    UART_Print("D%03u entering RF mode - halting IO\n", expander);
    PAL_API_ExpanderForceIoFreeze(active(x).Adapter, active(x).Handle, PAL_FREEZE_EXPANDER);
    // An expander is taken when its parent already carries the freeze bit, so the freeze spreads
    // down the chain within one pass as long as parents sit at higher indices than their children.
    for (u32 i = PAL_TOP_MGMT_INDEX; i > low; --i) {
      PALDeviceInfo_t* e = pal_in_use(i);
      if (!e || e->PALDeviceType != PAL_DEVICE_EXPANDER || !parent_has(e, PAL_FREEZE_EXPANDER)) continue;
      UART_Print("D%03u parent entering RF mode - halting IO\n", i);
      PAL_API_ExpanderForceIoFreeze(active(e).Adapter, active(e).Handle, PAL_FREEZE_EXPANDER);
    }
    return;
  }
  UART_Print("D%03u exiting RF mode - resuming IO\n", expander);
  PAL_API_ExpanderForceIoUnFreeze(active(x).Adapter, active(x).Handle);
  // Unfreezing ends the state that showed which expanders lie below, so this temporary mark takes
  // its place for the walk.
  x->extDevState |= kRfMark;
  for (u32 i = PAL_TOP_MGMT_INDEX; i > low; --i) {
    PALDeviceInfo_t* e = pal_in_use(i);
    if (!e || e->PALDeviceType != PAL_DEVICE_EXPANDER || !parent_has(e, kRfMark)) continue;
    UART_Print("D%03u parent exiting RF mode - resuming IO\n", i);
    PAL_API_ExpanderForceIoUnFreeze(active(e).Adapter, active(e).Handle);
    e->extDevState |= kRfMark;
  }
  for (u32 i = PAL_TOP_MGMT_INDEX; i > low; --i)
    if (PALDeviceInfo_t* e = pal_device(i)) e->extDevState &= ~kRfMark;
  // Cleared separately because the expander's own index may lie outside the range just walked.
  x->extDevState &= ~kRfMark;
}

u32 cli_test_broadcast_expander(u32 argc, char** argv) {
  if (current_task_id() != 0xFFFFFFFFu) {
    UART_Print("This command not allowed in thread context\n");
    return 0;
  }
  u32 expander = PAL_NO_DEVICE;
  bool have_index = false;
  bool start = false;
  // Starts at 2 because the first two arguments are the command's own words, which the usage line
  // prints back.
  for (u32 i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] == 'e' && a[1] == 'x' && a[2] == 'p' && a[3] == '=') {
      expander = 0;
      // An empty "exp=" counts as missing and brings up the usage line, whereas "exp=1x" counts as
      // given and ends in the invalid-index error.
      have_index = a[4] != 0;
      for (const char* d = a + 4; *d; ++d) {
        if (*d < '0' || *d > '9') {
          have_index = true;
          expander = PAL_NO_DEVICE;
          break;
        }
        expander = expander * 10 + static_cast<u32>(*d - '0');
        // Capped after each digit, so a long number stays at PAL_NO_DEVICE.
        if (expander > PAL_NO_DEVICE) expander = PAL_NO_DEVICE;
      }
    } else if (a[0] == 's' && a[1] == 't' && a[2] == 'a' && a[3] == 'r' && a[4] == 't' && a[5] == '=') {
      // Takes exactly "1"; "start=0", "start=10" or no start argument at all requests the exit
      // from RF mode.
      start = a[6] == '1' && a[7] == 0;
    }
  }
  if (!have_index) {
    UART_Print("Usage: %s %s exp=<expander idx> start=<0/1>\n", argc > 0 ? argv[0] : "", argc > 1 ? argv[1] : "");
    return 0;
  }
  PALDeviceInfo_t* x = expander < PAL_MAX_DEVICES ? pal_in_use(expander) : nullptr;
  if (!x || x->PALDeviceType != PAL_DEVICE_EXPANDER) {
    sob_error("invalid expander index - check 'show devices' output for valid indices.\n");
    return 0;
  }
  PALEvent ev{};
  ev.Code = PAL_EVT_EXP_BROADCAST_NOW;
  ev.Adapter = active(x).Adapter;
  ev.Handle = active(x).Handle;
  ev.Data[0] = pal_event_word0(0, start ? PAL_EVENT_RF_ENTER : 0, 0);
  PAL_MGR_SetEvent(&ev);
  return 0;
}

void PAL_API_AccelPath_Notify(u64 handle, const u8* sense, u32 sense_length, u8 adapter) {
  // Four bytes are the minimum because byte 3 is passed on below.
  if (!sense || sense_length < 4 || (sense[0] & 0x0F) != kFixedCurrentSense || sense[2] != kFailurePrediction) return;
  u32 device = PAL_API_DevHandleToIndex(handle, adapter);
  if (device != PAL_NO_DEVICE) set_smart_trip_detected(device, sense[3]);
}
