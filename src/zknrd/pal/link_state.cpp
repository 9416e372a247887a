// Link rates and phy status of controller and expander phys, and the
// controller phys' enable and disable.
#include "cli/uart.h"
#include "os/os.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "raid/raid.h"
#include "tasks/heartbeat.h"

namespace {

constexpr u16 kReasonLinkLost = 10;
constexpr u16 kReasonLinkGained = 11;
constexpr u8 kAttachedEndDevice = 1;
constexpr u32 kPhyWaitTicks = 1000;

// The raw rate doubles as link state: codes below the active minimum mean no link, so up and down
// edges come from comparing an old rate with a new one.
bool linked(u8 rate) { return rate >= PAL_LINK_RATE_MIN_ACTIVE; }

// The drive (SATA or SAS, or with `sep` also an enclosure processor) on
// controller phy `phy` of the adapter, if any.
PALDeviceInfo_t* device_on_ctlr_phy(u32 adapter, u32 phy, u32* index, bool sep = false) {
  *index = adapter * PAL_PHYS_PER_ADAPTER + phy;
  // A directly attached device sits in the table at its controller-wide phy number, so the index
  // needs no search. It is written even when null is returned.
  PALDeviceInfo_t* e = *index < PAL_MAX_DEVICES ? pal_in_use(*index) : nullptr;
  if (!e) return nullptr;
  const u8 t = e->PALDeviceType;
  return t == PAL_DEVICE_SATA || t == PAL_DEVICE_SAS || (sep && t == PAL_DEVICE_SEP) ? e : nullptr;
}

// Shifting a 32-bit one by 32 is undefined, so 32 or more phys take the full mask; 8 phys give
// 0xFF.
u32 ctlr_phy_mask(void) { return PALMGR.num_phys >= 32 ? ~0u : (1u << PALMGR.num_phys) - 1; }

// One per adapter in static storage, as a phy change may finish after the call that started it,
// and adapters must not overwrite each other's request.
PALPhyRequest ctlr_phy_request[PAL_MAX_ADAPTERS];

}  // namespace

// Takes the rate from the far end of the link: the controller phy at depth 1, otherwise the
// parent's phy. A present path using own phy 0 or 1 whose far end is unknown records 0.
void PAL_API_UpdateEndDevLinkRate(u32 device) {
  PALDeviceInfo_t* e = pal_in_use(device);
  if (!e || !pal_is_end_device_type(e->PALDeviceType)) return;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    const PALPath_t& a = e->Path[p];
    if (!pal_path_present(e, p) || !(a.OwnPhyMap[0] & 0x3)) continue;
    u8 rate = 0;
    if (a.Depth == 1) {
      // The lowest set bit picks the phy: a map of 0x8 reads LinkRate[3]. An empty map must be
      // kept out, since counting its trailing zeros is undefined.
      if (a.CtlrPhyMap) rate = PALMGR.LinkRate[__builtin_ctz(a.CtlrPhyMap)];
    } else if (PALDeviceInfo_t* parent = a.ParentIndex <= PAL_SGPIO_INDEX ? pal_device(a.ParentIndex) : nullptr) {
      u32 phy = pal_lowest_phy(a.ParentPhyMap);
      if (phy < PAL_MAX_EXP_PHYS) rate = parent->PhyLinkRate[phy];
    }
    if (a.OwnPhyMap[0] & 0x1) e->PhyLinkRate[0] = rate;
    if (a.OwnPhyMap[0] & 0x2) e->PhyLinkRate[1] = rate;
  }
}

void PAL_API_UpdateAdapterPhyStatus(u8 adapter, const PALPhyStatus* status) {
  if (adapter >= PAL_MAX_ADAPTERS || status->Phy >= PAL_PHYS_PER_ADAPTER) return;
  OS_global_lock_guard g;
  const u32 number = adapter * PAL_PHYS_PER_ADAPTER + status->Phy;
  // Stored before the device is refreshed below, because PAL_API_UpdateEndDevLinkRate reads a
  // direct device's rate from here.
  PALMGR.LinkRate[number] = status->Rate;
  if (linked(status->Rate)) {
    PALMGR.ActivePhyMap |= pal_ctlr_phy_bit(number);
    PALRoot[adapter].ever_active_phys |= 1u << status->Phy;
  } else {
    PALMGR.ActivePhyMap &= ~pal_ctlr_phy_bit(number);
  }
  u32 index;
  if (device_on_ctlr_phy(adapter, status->Phy, &index, true)) PAL_API_UpdateEndDevLinkRate(index);
}

void PAL_API_UpdateExpanderPhyStatus(u8 adapter, u64 handle, const PALExpPhyStatus* status) {
  OS_global_lock_guard g;
  u32 expander = pal_find_device(adapter, handle, nullptr);
  PALDeviceInfo_t* x = pal_device(expander);
  PALMgmtDevice* m = x ? PALMGR.MgmtDevice[expander] : nullptr;
  const u32 phy = status->Phy;
  if (!m || x->PALDeviceType != PAL_DEVICE_EXPANDER || phy >= x->NumPhys || phy >= PAL_MAX_EXP_PHYS) return;
  // Kept before the record is overwritten; the link-lost, link-gained and speed-shift decisions
  // all compare against it.
  const u8 old = x->PhyLinkRate[phy];
  // A vacant phy reports a lost link if it had one, but the device recorded on it is not frozen
  // here.
  if (status->Result == PAL_SMP_PHY_VACANT) {
    m->PhyKind[phy] = PAL_PHY_KIND_ANY;
    x->PhyLinkRate[phy] = 0;
    if (linked(old)) PAL_API_ForwardPhyEvent(expander, static_cast<u8>(phy), kReasonLinkLost);
    return;
  }
  if (status->Result != 0) return;
  m->PhyKind[phy] = status->AttachedKind;
  m->Phy[phy].Routing = status->Routing;
  m->Phy[phy].Zone = status->Zone;
  x->PhyLinkRate[phy] = status->Rate;
  const bool up = linked(status->Rate);
  if (up && !linked(old)) pal_set_phy_bit(m->ChangedPhyMap, phy);

  u32 child = x->PhyToIndex[phy];
  if (PALDeviceInfo_t* c = child < PAL_MAX_DEVICES ? pal_in_use(child) : nullptr) {
    if (up) {
      c->extDevState &= ~static_cast<u32>(PAL_FREEZE_PARENT_REMOVED);
      pal_apply_state_code(child, PAL_DSC_UNFREEZE);
    } else if (!pal_is_mgmt_type(c->PALDeviceType)) {
      // A device may hang on several phys of this expander and is frozen when the last link drops.
      // With phys 4 and 5 leading to it, losing 4 while 5 is linked changes nothing.
      bool other_link = false;
      for (u32 q = 0; q < x->NumPhys && q < PAL_MAX_EXP_PHYS; ++q)
        if (q != phy && x->PhyToIndex[q] == child && linked(x->PhyLinkRate[q])) other_link = true;
      if (!other_link) {
        c->extDevState |= PAL_FREEZE_PARENT_REMOVED;
        pal_apply_state_code(child, PAL_DSC_FREEZE);
      }
    }
  }
  if (status->AttachedKind == kAttachedEndDevice) {
    // Forwarded events are queued for the PAL_EVENT task, which logs them and, for a lost link,
    // may check the expander's phys. A rate change on a live link is just printed.
    if (linked(old) && !up)
      PAL_API_ForwardPhyEvent(expander, static_cast<u8>(phy), kReasonLinkLost);
    else if (!linked(old) && up)
      PAL_API_ForwardPhyEvent(expander, static_cast<u8>(phy), kReasonLinkGained);
    else if (up && old != status->Rate)
      sob_alert("D%03u phy %02u speed shift. prev=0x%X, new=0x%X\n", expander, phy, old, status->Rate);
  }
}

// ---------------------------------------------------------------------------
// Controller phys

u32 PAL_API_SetAdapterPhy(u8 adapter, PALPhyRequest* request) {
  if (adapter >= PALMGR.PALRootCount || !pal_root(adapter)) return PAL_NOT_SUPPORTED;
  PALRootRecord* r = pal_root(adapter);
  const u32 mask = request->PhyMask;
  // One overlapping phy refuses the whole request: with 0x3 pending, a mask of 0x6 shares 0x2 and
  // returns 2 before any drive is touched.
  if (r->pending_phys & mask) return 2;
  if (PALMGR.flags & PAL_MGR_DISCOVERY_DONE) {
    const bool took = OS_interrupt_status_get() != 0;
    if (took) OS_int_global_disable();
    for (u32 phy = 0; phy < PAL_PHYS_PER_ADAPTER; ++phy) {
      u32 index;
      PALDeviceInfo_t* e = (mask >> phy & 1) ? device_on_ctlr_phy(adapter, phy, &index) : nullptr;
      if (!e || (e->DevState & PAL_DEVSTATE_REMOVING)) continue;
      // The link goes down under the drive: its commands end through a
      // reset, and a reset already running must finish first.
      for (u32 t = 0; (e->DevState & PAL_DEVSTATE_RESET) && t < PAL_WAIT_TICKS; ++t) {
        // Interrupts must be on while sleeping so the running reset can finish. The wait is
        // bounded, so a stuck reset does not block the phy change.
        OS_int_global_enable();
        OS_sleep(1);
        OS_int_global_disable();
      }
      // Abort steps in progress give way to the reset. RESET then stays set until
      // PAL_API_SetAdapterPhyState reports state 1 for the phy.
      e->DevState &= static_cast<u8>(~(PAL_DEVSTATE_PRE_RESET | PAL_DEVSTATE_ABORT_TASK_SET | PAL_DEVSTATE_ABORT_PENDING));
      e->DevState |= PAL_DEVSTATE_RESET;
      e->FreezeStart = one_sec_tick;
      PALMGR.timer_flags |= PAL_TIMER_FREEZE_RUNNING;
      if (drive_present(index)) pdd[index].reset = 1;
    }
    if (took) OS_int_global_enable();
  }
  // Marked pending before the adapter is called: a completion may clear the bits before the call
  // returns, and setting them afterwards would leave the phys pending.
  __atomic_or_fetch(&r->pending_phys, mask, __ATOMIC_SEQ_CST);
  r->PALAdapterOps.SetAdapterPhy(adapter, request, mask, r);
  return 0;
}

u32 PAL_API_DisableCtrlPhys(u8 adapter) {
  if (adapter >= PALMGR.PALRootCount || !pal_root(adapter)) return PAL_NOT_SUPPORTED;
  PALRootRecord* r = pal_root(adapter);
  PALPhyRequest* request = &ctlr_phy_request[adapter];
  request->PhyMask = ctlr_phy_mask();
  request->Operation = PAL_PHY_OP_DISABLE;
  // Unlike PAL_API_SetAdapterPhy, this neither refuses phys already pending nor puts their drives
  // into reset first.
  __atomic_or_fetch(&r->pending_phys, request->PhyMask, __ATOMIC_SEQ_CST);
  return r->PALAdapterOps.SetAdapterPhy(adapter, request, request->PhyMask, r) == 1 ? 1 : 0;
}

// The completing half of a phy change: whatever the state, the phy stops being pending, but a
// drive's reset ends just for state 1 once discovery is done.
void PAL_API_SetAdapterPhyState(u8 adapter, u32 phy, u32 state) {
  if (adapter >= PALMGR.PALRootCount || phy >= PAL_PHYS_PER_ADAPTER || !pal_root(adapter)) return;
  OS_global_lock_guard g;
  u32 index;
  PALDeviceInfo_t* e = state == 1 && (PALMGR.flags & PAL_MGR_DISCOVERY_DONE) ? device_on_ctlr_phy(adapter, phy, &index)
                                                                              : nullptr;
  if (e) {
    PAL_API_UpdateEndDevLinkRate(index);
    if (e->DevState & PAL_DEVSTATE_RESET) {
      e->DevState &= static_cast<u8>(~PAL_DEVSTATE_RESET);
      e->ResetRetryCount = 0;
      // The device table reaches beyond the drive range, so the index is checked before the
      // restart.
      if (index < PDD_DRIVES) restart_device(index);
    }
  }
  // Cleared last, so a task waiting for the change goes on after the drive's reset state is
  // settled.
  __atomic_and_fetch(&pal_root(adapter)->pending_phys, ~(1u << phy), __ATOMIC_SEQ_CST);
}

u32 PAL_API_WaitForPhyChangesToComplete(void) {
  // Sleeps between polls, so the caller must be able to sleep. It watches the first adapter's phys
  // alone.
  for (u32 t = 0; __atomic_load_n(&PALRoot[0].pending_phys, __ATOMIC_SEQ_CST) && t < kPhyWaitTicks; ++t) OS_sleep(1);
  // Read again after the loop, so a change that completes on the final tick still counts as
  // success.
  if (__atomic_load_n(&PALRoot[0].pending_phys, __ATOMIC_SEQ_CST)) {
    sob_error("SetAdapterPhy timed out\n");
    return 1;
  }
  return 0;
}
