// Lookups and topology answers read from the device table: devices by
// adapter handle, the onboard expander and connector behind a path,
// external and onboard tests, mirror expanders and dual domains.
#include "cli/uart.h"
#include "encl/encl.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "project_marlow/board_callouts.h"

namespace {

constexpr u32 kNoConnector = 8;
// The caller in fill_expander compares the answer with 0, so only a match on connector group 0
// marks an expander as onboard.
constexpr u32 kNotOnboard = 1;

// PAL_MGR_RemoveDevice clears InUse but can leave the type in place, so the type counts only for
// an entry in use.
bool is_expander(u32 index) {
  PALDeviceInfo_t* e = index <= PAL_SGPIO_INDEX ? pal_in_use(index) : nullptr;
  return e && e->PALDeviceType == PAL_DEVICE_EXPANDER;
}

// The connector group whose expander is `expander`, or PAL_MAX_CONN_GROUPS.
u32 group_of_expander(u32 expander) {
  for (u32 g = 0; g < PALMGR.NumConnGroups && g < PAL_MAX_CONN_GROUPS; ++g)
    if (PALMGR.ConnGroup[g].expander_index == expander) return g;
  return PAL_MAX_CONN_GROUPS;
}

// The wildcard works one way: PAL_PHY_KIND_ANY in `other` matches whatever `a` has, but the same
// kind in `a` matches only itself or a wildcard in `other`.
bool kinds_match(const PALMgmtDevice* a, const PALMgmtDevice* other, u32 phys) {
  for (u32 phy = 0; phy < phys && phy < PAL_MAX_EXP_PHYS; ++phy)
    if (other->PhyKind[phy] != PAL_PHY_KIND_ANY && other->PhyKind[phy] != a->PhyKind[phy]) return false;
  return true;
}

}  // namespace

u32 PAL_API_DevHandleToIndex(u64 handle, u8 adapter) { return pal_find_device(adapter, handle, nullptr); }

u32 PAL_API_DevHandleToPath(u64 handle, u8 adapter, u32* index) {
  u32 path = PAL_NO_PATH;
  *index = pal_find_device(adapter, handle, &path);
  return path;
}

// PAL_MGR_AddDevice finds a device's parent here, so an expander must be in the table before the
// devices behind it are reported.
u32 PAL_API_ExpHandleToPath(u64 handle, u8 adapter, u32* index) {
  for (u32 d = PALMGR.lowest_mgmt_index; d <= PAL_TOP_MGMT_INDEX; ++d) {
    if (!is_expander(d)) continue;
    PALDeviceInfo_t* e = pal_device(d);
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      // A removed path keeps its old handle and loses only its PathMap bit, so presence is tested
      // before the handle is compared.
      if (pal_path_present(e, p) && e->Path[p].Adapter == adapter && e->Path[p].Handle == handle) {
        *index = d;
        return p;
      }
    }
  }
  *index = PAL_NO_DEVICE;
  return PAL_NO_PATH;
}

// Returns the onboard expander's phys (word 0 of the map) that lead down to the device, and its
// index in *expander. For a drive behind expander B behind onboard expander A, the walk starts at
// the drive's link, steps to B's link, stops at A and returns B's ParentPhyMap[0]. On failure it
// returns 0 and *expander stays PAL_NO_DEVICE.
u32 PAL_API_GetParentOE(u32 device, u32* expander, u32 path) {
  *expander = PAL_NO_DEVICE;
  PALDeviceInfo_t* e = pal_device(device);
  if (!e || PALMGR.NumConnGroups == 0) return 0;
  u32 p = pal_path_number(e, path);
  if (p == PAL_NO_PATH) return 0;
  const PALPath_t* link = &e->Path[p];
  if (link->Depth < 2 || !is_expander(link->ParentIndex)) return 0;
  u32 current = link->ParentIndex;
  // Up the chain of expanders; a chain longer than the table is a loop.
  for (u32 hops = 0; !(pal_device(current)->DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER); ++hops) {
    PALDeviceInfo_t* x = pal_device(current);
    u32 up = link->ParentPath;
    // PAL_MGR_AddDevicePath sets the flag on a path for which this function gave a nonzero answer.
    // An expander path without it therefore ends the walk.
    if (hops >= PAL_MAX_DEVICES || !pal_path_present(x, up) || !(x->Path[up].Flags & PAL_PATHFLAG_ORDERED_OE) ||
        !is_expander(x->Path[up].ParentIndex))
      return 0;
    link = &x->Path[up];
    current = link->ParentIndex;
  }
  // The onboard flag is not enough: a connector group must also name this expander, and each group
  // holds one expander index.
  if (group_of_expander(current) == PAL_MAX_CONN_GROUPS) return 0;
  *expander = current;
  return link->ParentPhyMap[0];
}

u32 PAL_API_GetDevicePort(u32 device, u32 path) {
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return kNoConnector;
  if (e->PALDeviceType == PAL_DEVICE_SGPIO ||
      (e->PALDeviceType == PAL_DEVICE_EXPANDER && (e->DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER)))
    return kNoConnector;
  u32 p = pal_path_number(e, path);
  if (p == PAL_NO_PATH) return kNoConnector;
  const bool ext = e->External;
  const PALConnector* table = ext ? PALMGR.OEExtConn : PALMGR.OEIntConn;
  const u8* in_use = ext ? PALMGR.OEExtConnInUse : PALMGR.OEIntConnInUse;
  const u32 count = (ext ? PALMGR.OEExtConnCount : PALMGR.OEIntConnCount) < PAL_MAX_CONNECTORS
                        ? (ext ? PALMGR.OEExtConnCount : PALMGR.OEIntConnCount)
                        : PAL_MAX_CONNECTORS;
  u32 oe = PAL_NO_DEVICE;
  u32 chain_phys = PALMGR.NumConnGroups ? PAL_API_GetParentOE(device, &oe, p) : 0;
  // Connectors marked 1 are matched by the onboard expander's phys, the others by controller phys.
  // The same bit means a different phy in each numbering, so the two sets stay apart. The first
  // connector in table order that shares a phy wins.
  if (oe != PAL_NO_DEVICE) {
    for (u32 k = 0; k < count; ++k)
      if (in_use[k] == 1 && (table[k].phy_mask & chain_phys)) return table[k].index;
    return kNoConnector;
  }
  for (u32 k = 0; k < count; ++k)
    if (in_use[k] != 1 && (table[k].phy_mask & e->Path[p].CtlrPhyMap)) return table[k].index;
  return kNoConnector;
}

// For depth 2 and more, ParentIndex and ParentPath must already be filled in. A device whose
// parent is unknown counts as external.
u32 PAL_API_IsDeviceExternal(const PALDeviceDescriptor* d) {
  if (d->PALDeviceType == PAL_DEVICE_SGPIO) return 0;
  const u32 adapter = d->PALRootPtr ? d->PALRootPtr->adapter_number : 0;
  if (d->Depth == 1) return (pal_ctlr_phy_bits(adapter, d->ParentPhyMap[0]) & PALMGR.ExtPhyMask) ? 1 : 0;
  if (d->ParentIndex > PAL_SGPIO_INDEX) return 1;
  PALDeviceInfo_t* parent = pal_device(d->ParentIndex);
  if (!parent) return 1;
  // The device's parent phys must equal ExtPhyMap exactly; overlap is not enough. If the external
  // map were 0xF0, a device on 0x30 would be internal.
  if (PALMGR.NumConnGroups && d->Depth == 2 && d->ParentPath < PAL_MAX_PATHS &&
      !(parent->Path[d->ParentPath].CtlrPhyMap & PALMGR.ExtPhyMask))
    return vmk_Memcmp(d->ParentPhyMap, PALMGR.ExtPhyMap, sizeof PALMGR.ExtPhyMap) == 0 ? 1 : 0;
  return parent->External;
}

u32 PAL_API_CheckExpOnboard(const u32* parent_phys, u32 depth) {
  for (u32 g = 0; g < PALMGR.NumConnGroups && g < PAL_MAX_CONN_GROUPS; ++g) {
    const PALConnGroup& group = PALMGR.ConnGroup[g];
    if (!(group.phy_mask & parent_phys[0]) || group.depth != depth) continue;
    u32 active = static_cast<u32>(__builtin_popcount(PALMGR.ActivePhyMap));
    // More than half of the controller's phys must be active: of 8 phys, 4 fail (8 <= 8) and 5
    // pass.
    if (active * 2 <= PALMGR.num_phys) continue;
    // Missing links are only reported; the group still matches, so a degraded onboard expander
    // keeps its role.
    if ((PALMGR.ActivePhyMap & group.phy_mask) != group.phy_mask) {
      UART_Print("\n*** CTRLR running with degraded onboard expander link ***\n");
      UART_Print("Expected controller ActivePhyMap 0x%X. Actual controller ActivePhyMap 0x%X\n", group.phy_mask,
                 PALMGR.ActivePhyMap);
      dump_sas_phy_registers();
    }
    return g;
  }
  return kNotOnboard;
}

u32 PAL_API_GetMirrorExpIndex(u32 expander) {
  PALDeviceInfo_t* x = pal_device(expander);
  PALMgmtDevice* m = x ? PALMGR.MgmtDevice[expander] : nullptr;
  if (!m) return PAL_NO_DEVICE;
  for (u32 i = PALMGR.lowest_mgmt_index; i <= PAL_TOP_MGMT_INDEX; ++i) {
    if (i == expander || !is_expander(i)) continue;
    PALDeviceInfo_t* o = pal_device(i);
    const PALMgmtDevice* om = PALMGR.MgmtDevice[i];
    // Only the candidate needs numbered phys, so the relation can hold one way: an expander
    // without any can find a mirror that does not find it back.
    if (!om || om->NumIndexedPhys == 0 || o->NumPhys != x->NumPhys || om->BoxID != m->BoxID) continue;
    if (!(PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) && !kinds_match(m, om, x->NumPhys)) continue;
    return i;
  }
  return PAL_NO_DEVICE;
}

// Two paths to one expander are enough. Otherwise an expander needs a mirror, a listing enclosure
// below 16 and at least one routed phy of a definite kind.
u32 PAL_API_IsDualDomain(void) {
  for (u32 i = PALMGR.lowest_mgmt_index; i <= PAL_TOP_MGMT_INDEX; ++i) {
    if (!is_expander(i)) continue;
    PALDeviceInfo_t* x = pal_device(i);
    if (pal_path_count(x) >= 2) return 1;
    if (PAL_API_GetMirrorExpIndex(i) == PAL_NO_DEVICE || (x->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER)) continue;
    if (enclosure_listing_expander(i) >= 16) continue;
    const PALMgmtDevice* m = PALMGR.MgmtDevice[i];
    for (u32 phy = 0; m && phy < x->NumPhys && phy < PAL_MAX_EXP_PHYS; ++phy)
      if (m->Phy[phy].Routing != 0 && m->PhyKind[phy] != PAL_PHY_KIND_ANY) return 1;
  }
  return 0;
}
