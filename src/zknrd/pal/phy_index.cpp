// Phy-to-index maps: which device sits on each expander phy, the device
// indices an expander's phys are given (from a mirror expander of the same
// box, from the persistent expander table, or new), the persistent table
// itself, and box identifiers. Global lock held.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"

namespace {

// SAS devices report two phys; other devices their phy count.
u32 phys_of(const PALDeviceInfo_t* e) {
  u32 n = e->PALDeviceType == PAL_DEVICE_SAS ? 2 : e->NumPhys;
  return n < PAL_MAX_EXP_PHYS ? n : PAL_MAX_EXP_PHYS;
}

// The paths an "all paths" argument walks: those present now or before.
bool selected(const PALDeviceInfo_t* e, u32 path, u32 p) {
  if (path < PAL_MAX_PATHS) return p == path;
  return ((e->PathMap | e->RemovedPathMap) >> p & 1) != 0;
}

u64 slot_box_id(const PALFEISlot& s, u32 phy_count) {
  return (s.Flags & PAL_FEI_BOXID_SAS) ? pal_sas64(s.SASAddress) : PAL_API_GenerateBoxID(s.SASAddress, phy_count);
}

// The slot to take an expander's numbering from, or PAL_FEI_SLOTS.
u32 persistent_slot(u32 expander, bool mirrored) {
  PALDeviceInfo_t* x = pal_device(expander);
  const u64 box = PALMGR.MgmtDevice[expander]->BoxID;
  u32 by_address = PAL_FEI_SLOTS;
  u32 by_box = PAL_FEI_SLOTS;
  for (u32 s = 0; s < PAL_FEI_SLOTS; ++s) {
    const PALFEISlot& f = PAL_FEI[s];
    if (!(f.Flags & PAL_FEI_VALID)) continue;
    if (vmk_Memcmp(f.SASAddress, x->Path[0].SASAddress, 8) == 0)
      by_address = s;  // a later slot of the same expander is its newer record
    else if (!mirrored && box != 0 && by_box == PAL_FEI_SLOTS && slot_box_id(f, x->NumPhys) == box)
      by_box = s;
  }
  return by_address != PAL_FEI_SLOTS ? by_address : by_box;
}

// A saved numbering whose indices working drives now hold is stale.
bool slot_taken(const PALFEISlot& f) {
  for (u32 phy = 0; phy < PAL_MAX_EXP_PHYS; ++phy) {
    u32 index = f.PhyToIndex[phy];
    if (index >= PALMGR.lowest_mgmt_index) continue;
    PALDeviceInfo_t* e = pal_in_use(index);
    if (e && !(e->DevState & (PAL_DEVSTATE_REMOVING | PAL_DEVSTATE_UNAVAILABLE))) return true;
  }
  return false;
}

// The expanders in use, from the management range's lowest index up.
template <typename F>
void for_each_expander(F f) {
  for (u32 i = PALMGR.lowest_mgmt_index; i <= PAL_TOP_MGMT_INDEX; ++i) {
    PALDeviceInfo_t* x = pal_in_use(i);
    PALMgmtDevice* m = i < PAL_MGMT_POINTERS ? PALMGR.MgmtDevice[i] : nullptr;
    if (x && m && x->PALDeviceType == PAL_DEVICE_EXPANDER) f(m);
  }
}

// The highest index below the management range that a device holds or an
// expander's phy is numbered with, never below the last index of the
// directly attached drives. The manager's own mark moves only for devices
// placed after discovery: a drive the search placed during discovery is
// above it, and numbering from the mark would give that drive's index to a
// phy, whose drive would then join the entry as a second path.
u32 highest_used_below_mgmt(void) {
  u32 highest = PALMGR.highest_index;
  const u32 end = PALMGR.lowest_mgmt_index < PAL_DEVICE_TABLE_ENTRIES ? PALMGR.lowest_mgmt_index : PAL_DEVICE_TABLE_ENTRIES;
  for (u32 i = 0; i < end; ++i)
    if (pal_in_use(i) && i > highest) highest = i;
  for_each_expander([&](const PALMgmtDevice* m) {
    for (u16 index : m->PhyToIndex)
      if (index < end && index > highest) highest = index;
  });
  return highest;
}

}  // namespace

u32 pal_indices_numbered_on_expanders(void) {
  u32 numbered = 0;
  for_each_expander([&](const PALMgmtDevice* m) {
    for (u16 i : m->PhyToIndex)
      if (i < 32) numbered |= 1u << i;
  });
  return numbered;
}

void PAL_API_UpdateDevPhyToIndex(PALDeviceInfo_t* e, u32 path) {
  const u32 phys = phys_of(e);
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!selected(e, path, p)) continue;
    const PALPath_t& a = e->Path[p];
    for (u32 phy = 0; phy < phys; ++phy) {
      if (!pal_phy_bit(a.OwnPhyMap, phy)) continue;
      if (!pal_path_present(e, p))
        e->PhyToIndex[phy] = PAL_PHY_NO_INDEX;
      else if (a.Depth == 1)
        e->PhyToIndex[phy] = PAL_PHY_CONTROLLER;
      else if (a.ParentIndex < PAL_NO_DEVICE)
        e->PhyToIndex[phy] = a.ParentIndex;
    }
  }
}

void PAL_API_UpdateParentPhyToIndex(u32 device, u32 path) {
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!selected(e, path, p)) continue;
    const PALPath_t& a = e->Path[p];
    PALDeviceInfo_t* parent = a.ParentIndex <= PAL_TOP_MGMT_INDEX ? pal_device(a.ParentIndex) : nullptr;
    if (!parent || parent->PALDeviceType != PAL_DEVICE_EXPANDER || parent->NumPhys == 0) return;
    PALMgmtDevice* m = PALMGR.MgmtDevice[a.ParentIndex];
    const bool here = e->InUse && pal_path_present(e, p);
    for (u32 phy = 0; phy < PAL_MAX_EXP_PHYS; ++phy) {
      if (!pal_phy_bit(a.ParentPhyMap, phy)) continue;
      if (here) {
        parent->PhyToIndex[phy] = static_cast<u16>(device);
        if (m) m->PhyToIndex[phy] = static_cast<u16>(device);
      } else {
        // The expander's lasting numbering keeps the index for the drive's
        // return.
        parent->PhyToIndex[phy] = PAL_PHY_NO_INDEX;
      }
    }
  }
}

void PAL_API_UpdateChildPhyToIndex(u32 old_index, u32 new_index, u32 path) {
  PALDeviceInfo_t* x = pal_device(new_index);
  if (!x || path >= PAL_MAX_PATHS) return;
  const u16 depth = x->Path[path].Depth;
  for (u32 phy = 0; phy < PAL_MAX_EXP_PHYS; ++phy) {
    PALDeviceInfo_t* c = x->PhyToIndex[phy] < PAL_NO_DEVICE ? pal_in_use(x->PhyToIndex[phy]) : nullptr;
    if (!c) continue;
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (!pal_path_present(c, p) || c->Path[p].ParentIndex != old_index || c->Path[p].Depth <= depth) continue;
      c->Path[p].ParentIndex = static_cast<u16>(new_index);
      PAL_API_UpdateDevPhyToIndex(c, p);
    }
  }
}

u64 PAL_API_GenerateBoxID(const u8* sas_address, u32 phy_count) {
  // The box's expanders number their addresses within a block as large as
  // the phy count rounded up to a power of two.
  constexpr u32 kMaxBits = 7;
  u32 bits = 1;
  while (bits <= kMaxBits && phy_count > (1u << bits) - 1) ++bits;
  if (bits > kMaxBits) return 0;
  return pal_sas64(sas_address) & ~((1ull << bits) - 1);
}

void PAL_API_AssignPhyToIndex(u32 expander) {
  PALDeviceInfo_t* x = pal_in_use(expander);
  PALMgmtDevice* m = x ? PALMGR.MgmtDevice[expander] : nullptr;
  if (!m) return;
  const bool discovered = PALMGR.flags & PAL_MGR_DISCOVERY_DONE;
  const u32 mirror = PAL_API_GetMirrorExpIndex(expander);
  const bool mirrored = mirror != PAL_NO_DEVICE;
  u32 slot = PAL_FEI_SLOTS;
  if (discovered) {
    slot = persistent_slot(expander, mirrored);
    if (slot != PAL_FEI_SLOTS && slot_taken(PAL_FEI[slot])) {
      PAL_FEI[slot].Flags &= static_cast<u8>(~PAL_FEI_VALID);
      slot = PAL_FEI_SLOTS;
    }
    if (slot != PAL_FEI_SLOTS && !mirrored) m->BoxIndex = PAL_FEI[slot].BoxIndex;
  }
  const PALMgmtDevice* mm = mirrored ? PALMGR.MgmtDevice[mirror] : nullptr;
  u32 ordered = 0;
  bool search_moved = false;
  const u32 phys = x->NumPhys < PAL_MAX_EXP_PHYS ? x->NumPhys : PAL_MAX_EXP_PHYS;
  for (u32 phy = 0; phy < phys; ++phy) {
    if (m->PhyKind[phy] != PAL_PHY_KIND_DEVICE) continue;
    u16 index;
    if (mm) {
      index = mm->PhyToIndex[phy];
    } else if (slot != PAL_FEI_SLOTS) {
      const PALFEISlot& f = PAL_FEI[slot];
      index = (f.Flags & PAL_FEI_ORDERED) ? f.PhyToIndex[ordered++ % PAL_MAX_EXP_PHYS] : f.PhyToIndex[phy];
    } else {
      if (discovered && !search_moved) {
        PALMGR.first_search_index = static_cast<u16>(highest_used_below_mgmt() + 1);
        search_moved = true;
      }
      if (PALMGR.first_search_index >= PALMGR.lowest_mgmt_index) {
        sob_alert("Drive Indices overflow!!\n");
        continue;
      }
      index = PALMGR.first_search_index++;
    }
    m->PhyToIndex[phy] = index;
    ++m->NumIndexedPhys;
  }
  if (slot != PAL_FEI_SLOTS) PAL_FEI[slot].Flags &= static_cast<u8>(~PAL_FEI_VALID);
}

void PAL_API_SavePersistentExpInfo(u32 expander) {
  OS_global_lock_guard g;
  PALDeviceInfo_t* x = pal_device(expander);
  PALMgmtDevice* m = x ? PALMGR.MgmtDevice[expander] : nullptr;
  if (!m) return;
  u32 slot = PAL_FEI_SLOTS;
  for (u32 s = 0; s < PAL_FEI_SLOTS && slot == PAL_FEI_SLOTS; ++s)
    if (!(PAL_FEI[s].Flags & PAL_FEI_VALID)) slot = s;
  if (slot == PAL_FEI_SLOTS) {
    slot = 0;
    for (u32 s = 1; s < PAL_FEI_SLOTS; ++s)
      if (PAL_FEI[s].UpdateStamp < PAL_FEI[slot].UpdateStamp) slot = s;
  }
  PALFEISlot& f = PAL_FEI[slot];
  vmk_Memcpy(f.SASAddress, x->Path[0].SASAddress, sizeof f.SASAddress);
  f.BoxIndex = m->BoxIndex;
  vmk_Memcpy(f.PhyToIndex, m->PhyToIndex, sizeof f.PhyToIndex);
  f.UpdateStamp = ++PAL_FEI_UpdateCntr;
  f.Flags = PAL_FEI_VALID;
}
