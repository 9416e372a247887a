// Box numbers of expanders: the enclosure number the enclosure code uses
// for the box an expander belongs to, shared by the expanders of one box,
// taken from the internal connector it hangs off, or newly given out.
// Global lock held.
#include "cli/uart.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "raid/sas_link.h"

namespace {

constexpr u8 kBoxesSupported = 16;
constexpr u8 kSubBoxValues = 8;  // group numbers below this name a sub-box (group / 2)
constexpr u32 kSubBoxes = 4;
constexpr u8 kGroupNumbersPastOnboard = 0x01;

// A split backplane: its parameters marked it, and it owns the table whose
// group bytes the expander's DISCOVER replies filled.
bool split_backplane(const PALMgmtDevice* m) {
  return (m->SpecialFlags & MGMT_SPECIAL_SPLIT_BACKPLANE) && m->SplitTable;
}

u8* split_bytes(const PALMgmtDevice* m) { return reinterpret_cast<u8*>(m->SplitTable); }

// The lowest group number of each sub-box present among the phys; false
// when no phy names one.
bool split_values(const PALMgmtDevice* m, u32 phys, u8 lowest[kSubBoxes]) {
  bool any = false;
  for (u32 s = 0; s < kSubBoxes; ++s) lowest[s] = 0xFF;
  if (!split_backplane(m)) return false;
  const u8* group = split_bytes(m) + SPLIT_BP_GROUP;
  for (u32 phy = 0; phy < phys && phy < PAL_MAX_EXP_PHYS; ++phy) {
    u8 v = group[phy];
    if (v >= kSubBoxValues) continue;
    any = true;
    if (v < lowest[v / 2]) lowest[v / 2] = v;
  }
  return any;
}

// The box of another expander of the same box, or 0.
u8 shared_box(u32 expander, u32 low) {
  PALDeviceInfo_t* x = pal_device(expander);
  const PALMgmtDevice* m = PALMGR.MgmtDevice[expander];
  const PALPath_t& a = x->Path[x->ActivePath % PAL_MAX_PATHS];
  const u64 own_neighbour = (pal_sas64(a.SASAddress) - x->NumPhys) & ~0xFull;
  for (u32 i = PAL_TOP_MGMT_INDEX; i >= low && i < PAL_DEVICE_TABLE_ENTRIES; --i) {
    if (i == expander) continue;
    PALDeviceInfo_t* o = pal_in_use(i);
    const PALMgmtDevice* om = PALMGR.MgmtDevice[i];
    if (!o || o->PALDeviceType != PAL_DEVICE_EXPANDER || !om || om->BoxIndex == 0) continue;
    if (m->BoxID != 0 && om->BoxID == m->BoxID) return om->BoxIndex;
    const PALPath_t& oa = o->Path[o->ActivePath % PAL_MAX_PATHS];
    if (o->External == x->External && (oa.Depth == a.Depth || oa.Depth + 1 == a.Depth) &&
        pal_sas64(oa.SASAddress) + 1 == own_neighbour)
      return om->BoxIndex;
  }
  return 0;
}

// The box of the internal connector the expander hangs off, or 0.
u8 connector_box(u32 expander) {
  PALDeviceInfo_t* x = pal_device(expander);
  const PALPath_t& a = x->Path[x->ActivePath % PAL_MAX_PATHS];
  const bool numbered_past_onboard = PALMGR.ConnGroup[0].flags & kGroupNumbersPastOnboard;
  const u32 count = PALMGR.OEIntConnCount < PAL_MAX_CONNECTORS ? PALMGR.OEIntConnCount : PAL_MAX_CONNECTORS;
  for (u32 k = 0; k < count; ++k) {
    const PALConnector& c = PALMGR.OEIntConn[k];
    if (c.box == PAL_NO_BOX) continue;
    if (!numbered_past_onboard && a.Depth < 2) {
      if (PALMGR.OEIntConnInUse[k] == 0 && (c.phy_mask & a.CtlrPhyMap)) return c.box;
      continue;
    }
    if (PALMGR.OEIntConnInUse[k] != 1) continue;
    for (u32 g = 0; g < PALMGR.NumConnGroups && g < PAL_MAX_CONN_GROUPS; ++g) {
      const PALConnGroup& group = PALMGR.ConnGroup[g];
      if (!(group.flags & kGroupNumbersPastOnboard) && group.expander_index != a.ParentIndex) continue;
      for (u32 s = 0; s < group.sub_count && s < PAL_MAX_CONN_SUBS; ++s)
        if (!group.sub[s].flags && group.sub[s].connector == c.index && (group.sub[s].phy_mask & a.ParentPhyMap[0]))
          return c.box;
    }
  }
  return 0;
}

u8 new_box(u32 expander) {
  if (PALMGR.next_box >= kBoxesSupported) sob_error("Exceeded number of supported enclosures!!\n");
  if (pal_device(expander)->DevFlags & PAL_DEVFLAG_UNSUPPORTED_UPSTREAM)
    sob_alert("Unsupported upstream connection on Expander D%03u\n", expander);
  return PALMGR.next_box++;
}

}  // namespace

u32 PAL_API_AssignBoxIndex(u32 expander, u32 from_lowest) {
  PALDeviceInfo_t* x = pal_in_use(expander);
  PALMgmtDevice* m = x ? PALMGR.MgmtDevice[expander] : nullptr;
  if (!m) return 0;
  const bool numbered_past_onboard = PALMGR.ConnGroup[0].flags & kGroupNumbersPastOnboard;
  u8 lowest[kSubBoxes];
  const bool split = split_backplane(m);
  if ((x->DevFlags & PAL_DEVFLAG_SWITCH_EXPANDER) || m->BoxIndex ||
      (!numbered_past_onboard && (x->DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER)) ||
      (split && !split_values(m, x->NumPhys, lowest)))
    return m->BoxIndex;

  if (u8 box = shared_box(expander, from_lowest ? PALMGR.lowest_mgmt_index : expander + 1u)) {
    m->BoxIndex = box;
    return box;
  }
  u8 box = x->External ? 0 : connector_box(expander);
  if (!box) box = new_box(expander);
  m->BoxIndex = box;

  if (split && split_values(m, x->NumPhys, lowest)) {
    // The sub-boxes of a split box: the first present one is the
    // expander's own box, each further one a box of its own. The box map
    // keeps, per box number, the lowest group of the sub-box it holds.
    u8* map = split_bytes(m) + SPLIT_BP_BOX_MAP;
    bool first = true;
    for (u32 s = 0; s < kSubBoxes; ++s) {
      if (lowest[s] == 0xFF) continue;
      u8 number = first ? box : new_box(expander);
      first = false;
      if (number < SPLIT_BP_BOX_MAP_ENTRIES) map[number] = lowest[s];
    }
    m->BoxFlags |= PAL_BOX_SPLIT;
  }
  return m->BoxIndex;
}
