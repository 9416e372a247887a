// Device placement: the index a reported device gets (a second path of a
// known device, the management range for expanders and SEPs, an
// expander's phy numbering, the controller phy of a directly attached
// drive, a free slot), its paths, and its removal and moves. Global lock
// held throughout.
#include "cli/uart.h"
#include "core/drive_params.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "resource/mem.h"
#include "ris/raid_offload.h"

namespace {

enum match_result : u32 {
  kNoMatch = 0,
  kFreePersistentSlot = 1,
  kExistingDevice = 2,
  kUnavailableEntry = 3,
};

// An expander phy whose link byte says the phy is disabled gets no index.
constexpr u8 kLinkDisabled = 1;

bool sas_equal(const u8* a, const u8* b) { return vmk_Memcmp(a, b, 8) == 0; }

bool sas_zero(const u8* a) {
  static const u8 zero[8] = {};
  return sas_equal(a, zero);
}

// The two ports of a dual-port drive differ in the lowest two bits of the
// address (its last byte as stored, most significant byte first).
bool sas_equal_but_port(const u8* a, const u8* b) {
  return vmk_Memcmp(a, b, 7) == 0 && (a[7] & ~3u) == (b[7] & ~3u);
}

const u8* first_path_sas(u32 index) {
  PALDeviceInfo_t* e = pal_device(index);
  return e ? e->Path[0].SASAddress : nullptr;
}

bool parents_match(const PALPath_t& p, const PALDeviceDescriptor* d) {
  const u8* mine = first_path_sas(p.ParentIndex);
  const u8* theirs = first_path_sas(d->ParentIndex);
  return mine && theirs && sas_equal(mine, theirs);
}

u32 match_management(const PALDeviceDescriptor* d, u32* index) {
  for (u32 i = PAL_TOP_MGMT_INDEX; i >= PALMGR.lowest_mgmt_index && i < PAL_DEVICE_TABLE_ENTRIES; --i) {
    PALDeviceInfo_t* e = pal_device(i);
    if (!sas_equal(e->Path[0].SASAddress, d->SASAddress)) continue;
    *index = i;
    if (!e->InUse) return kFreePersistentSlot;
    if (!(e->DevState & PAL_DEVSTATE_UNAVAILABLE)) return kExistingDevice;
    if (e->DevFlags & PAL_DEVFLAG_PLACEHOLDER) {
      if (pal_in_use(e->ReplacementIndex)) {
        *index = e->ReplacementIndex;
        return kExistingDevice;
      }
      UART_Print("SES/SAS expander device D%03u temp index D%03u not present\n", i, e->ReplacementIndex);
    }
    return kUnavailableEntry;
  }
  return kNoMatch;
}

u32 match_behind_expander(const PALDeviceDescriptor* d, u32* index) {
  for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
    PALDeviceInfo_t* e = pal_in_use(i);
    if (!e) continue;
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      const PALPath_t& path = e->Path[p];
      if (!pal_path_present(e, p) || path.Depth < 2 || path.Handle == d->Handle) continue;
      if (!pal_phy_maps_equal(path.ParentPhyMap, d->ParentPhyMap)) continue;
      bool other_port =
          sas_equal_but_port(path.SASAddress, d->SASAddress) && (path.OwnPhyMap[0] ^ d->OwnPhyMap[0]) == 0x3;
      if (parents_match(path, d) || other_port) {
        *index = i;
        return kExistingDevice;
      }
    }
  }
  return kNoMatch;
}

void refresh_active_path(PALDeviceInfo_t* e, const PALDeviceDescriptor* d, u32 bytes) {
  PALPath_t& a = e->Path[e->ActivePath % PAL_MAX_PATHS];
  for (u32 i = 0; i < bytes; ++i) a.AdapterBytes[i] = d->AdapterBytes[i];
  a.Handle = d->Handle;
}

u32 overflow(const PALDeviceDescriptor* d) {
  UART_Print("Dev Tbl OverFlow: New Device(dev_type=0x%X) dropped!\n", d->PALDeviceType);
  ++PALMGR.dropped_count;
  PALMGR.flags |= PAL_MGR_DEVICE_DROPPED;
  return PAL_NO_DEVICE;
}

// During a rescan: whether index i was another drive's before it.
bool held_by_another(u32 i, const PALDeviceDescriptor* d) {
  if (PALMGR.flags & PAL_MGR_DISCOVERY_DONE || i >= PAL_MAX_DEVICES) return false;
  return !sas_zero(pal_rescan_identity[i]) && !sas_equal(pal_rescan_identity[i], d->SASAddress);
}

u32 free_slot(const PALDeviceDescriptor* d) {
  // From the board's maximum of directly attached devices with placement
  // by expander phy, else from the first index for devices placed by
  // search (above every index expanders have numbered their phys with).
  u32 start = (PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) ? PALMGR.max_da_devices : PALMGR.first_search_index;
  // No index an expander's phy is numbered with (that phy's drive takes
  // it), nor, during a rescan, another drive's.
  const u32 numbered = pal_indices_numbered_on_expanders();
  auto claimed = [&](u32 i) { return (i < 32 && (numbered >> i & 1)) || held_by_another(i, d); };
  u32 end = PALMGR.lowest_mgmt_index < PALMGR.total_slots ? PALMGR.lowest_mgmt_index : PALMGR.total_slots;
  if (end > PAL_DEVICE_TABLE_ENTRIES) end = PAL_DEVICE_TABLE_ENTRIES;
  // A rescan numbers the drives by who they are, not by the order it finds
  // them in: a drive found again takes its index back, so a pulled drive's
  // index stays free instead of passing to the next drive found (whose
  // volumes would then read another drive's blocks as theirs).
  if (!(PALMGR.flags & PAL_MGR_DISCOVERY_DONE) && !sas_zero(d->SASAddress))
    for (u32 i = start; i < end && i < PAL_MAX_DEVICES; ++i)
      if (!pal_device(i)->InUse && sas_equal(pal_rescan_identity[i], d->SASAddress)) return i;
  // Prefer a slot no device has used and no bay claims, so that the
  // indices of absent drives stay theirs for their return.
  for (u32 i = start; i < end; ++i) {
    PALDeviceInfo_t* e = pal_device(i);
    if (e->InUse || drive_bay(i) != 0 || claimed(i)) continue;
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
      if (sas_zero(e->Path[p].SASAddress)) return i;
  }
  for (u32 i = start; i < end; ++i)
    if (!pal_device(i)->InUse && drive_bay(i) == 0 && !claimed(i)) return i;
  for (u32 i = start; i < end; ++i)
    if (!pal_device(i)->InUse && !(i < 32 && (numbered >> i & 1)) && pal_device(i)->UpdateStamp < PALDevUpdateCntr + 1)
      return i;
  return PAL_NO_DEVICE;
}

u32 highest_free_management_index(void) {
  for (u32 i = PAL_TOP_MGMT_INDEX; i > PALMGR.highest_index && i < PAL_DEVICE_TABLE_ENTRIES; --i)
    if (!pal_device(i)->InUse) return i;
  return PAL_NO_DEVICE;
}

// An expander's own record: its phy kinds, link bytes and numbering.
void fill_expander(u32 index, PALDeviceInfo_t* e, const PALDeviceDescriptor* d) {
  PALMgmtDevice* m = PALMGR.MgmtDevice[index];
  if (!m) return;
  if (m->SplitTable) __mem_free(MEM_POOL_LPRAM, m->SplitTable);
  vmk_Memset(m, 0, sizeof *m);
  vmk_Memcpy(m->PhyKind, d->PhyAttachedType, sizeof m->PhyKind);
  vmk_Memcpy(e->PhyLinkRate, d->PhyLinkRate, sizeof e->PhyLinkRate);
  for (u32 phy = 0; phy < PAL_MAX_EXP_PHYS; ++phy) {
    e->PhyToIndex[phy] = PAL_PHY_NO_INDEX;
    m->PhyToIndex[phy] = PAL_PHY_NO_INDEX;
    if (phy < e->NumPhys && m->PhyKind[phy] == PAL_PHY_KIND_DEVICE && e->PhyLinkRate[phy] == kLinkDisabled)
      m->PhyKind[phy] = PAL_PHY_KIND_NO_INDEX;
  }
  if (PAL_API_CheckExpOnboard(d->ParentPhyMap, d->Depth) == 0) {
    e->DevFlags |= PAL_DEVFLAG_ONBOARD_EXPANDER;
    PALConnGroup& g = PALMGR.ConnGroup[0];
    g.expander_index = static_cast<u16>(index);
    for (u32 s = 0; s < g.sub_count && s < PAL_MAX_CONN_SUBS; ++s) {
      const PALConnSub& sub = g.sub[s];
      if (sub.flags) continue;
      u32 next = sub.start_index;
      for (u32 phy = 0; phy < 32; ++phy) {
        if (!(sub.phy_mask >> phy & 1)) continue;
        m->PhyToIndex[phy] = static_cast<u16>(next++);
        ++m->NumIndexedPhys;
      }
    }
  }
  u64 own = pal_sas64(d->SASAddress);
  m->BoxID = (d->BoxID & ~0xFFull) == (own & ~0xFFull) ? d->BoxID : PAL_API_GenerateBoxID(d->SASAddress, d->NumPhys);
}

// The entry holds a SAS drive and the descriptor another one: neither its
// address nor the other port's of a dual-port drive.
bool another_sas_drive(const PALDeviceInfo_t* f, const PALDeviceDescriptor* d) {
  if (f->PALDeviceType != PAL_DEVICE_SAS || d->PALDeviceType != PAL_DEVICE_SAS || sas_zero(d->SASAddress)) return false;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
    if (pal_path_present(f, p) && sas_equal_but_port(f->Path[p].SASAddress, d->SASAddress)) return false;
  return true;
}

// A device already in the table at `found` reported again on a new path.
// The index to use, or PAL_NO_DEVICE with *moved set when the device is
// one that returns and must wait at a temporary index.
u32 existing_entry(u32 found, PALDeviceDescriptor* d, u32 ctlr_map, bool* moved, bool* done) {
  PALDeviceInfo_t* f = pal_device(found);
  if (disable_hot_plug_events) {
    refresh_active_path(f, d, 3);
    set_raid_accel_io_path_handle_changed(found);
    *done = true;
    return found;
  }
  if ((f->DevState & PAL_DEVSTATE_UNAVAILABLE) && (f->DevFlags & PAL_DEVFLAG_PLACEHOLDER) &&
      pal_in_use(f->ReplacementIndex)) {
    PAL_MGR_AddDevicePath(f->ReplacementIndex, d);
    *done = true;
    return f->ReplacementIndex;
  }
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!pal_path_present(f, p) || f->Path[p].CtlrPhyMap != ctlr_map) continue;
    u32 parent = f->Path[p].ParentIndex;
    PALDeviceInfo_t* pe = pal_device(parent);
    if (pe && (pe->DevFlags & PAL_DEVFLAG_PLACEHOLDER)) parent = pe->ReplacementIndex;
    if (parent == d->ParentIndex) {
      *moved = true;
      return PAL_NO_DEVICE;
    }
  }
  // A SAS drive is known by its address: another SAS drive's entry is no
  // path of its (requests for that drive would reach this one). It is
  // placed apart.
  if (another_sas_drive(f, d)) return PAL_NO_DEVICE;
  PAL_MGR_AddDevicePath(found, d);
  *done = true;
  return found;
}

}  // namespace

bool pal_phy_maps_equal(const u32* a, const u32* b) {
  for (u32 w = 0; w < PAL_PHY_MAP_WORDS; ++w)
    if (a[w] != b[w]) return false;
  return true;
}

u32 pal_lowest_phy(const u32* map) {
  for (u32 w = 0; w < PAL_PHY_MAP_WORDS; ++w)
    if (map[w]) return w * 32 + static_cast<u32>(__builtin_ctz(map[w]));
  return PAL_MAX_EXP_PHYS;
}

u32 PAL_API_MatchDevice(const PALDeviceDescriptor* d, u32* index) {
  *index = PAL_NO_DEVICE;
  if (!PALMGR.PALDeviceInfo) return kNoMatch;
  bool behind_expander = d->Depth >= 2 && d->ParentIndex <= PAL_SGPIO_INDEX;
  if (d->PALDeviceType == PAL_DEVICE_EXPANDER || (d->PALDeviceType == PAL_DEVICE_SEP && behind_expander))
    return match_management(d, index);
  if (behind_expander) return match_behind_expander(d, index);
  return kNoMatch;
}

u32 PAL_MGR_AddDevice(PALDeviceDescriptor* d) {
  if (!d || !PALMGR.PALDeviceInfo || d->PALDeviceType == PAL_DEVICE_CONTROLLER) return PAL_NO_DEVICE;
  const u8 type = d->PALDeviceType;
  const u32 adapter = d->PALRootPtr ? d->PALRootPtr->adapter_number : 0;
  if (d->Depth >= 2) {
    u32 parent = PAL_NO_DEVICE;
    d->ParentPath = static_cast<u8>(PAL_API_ExpHandleToPath(d->ParentHandle, static_cast<u8>(adapter), &parent));
    d->ParentIndex = static_cast<u16>(parent);
  } else {
    d->ParentIndex = PAL_PARENT_CONTROLLER;
    d->ParentPath = 0;
  }
  const u32 ctlr_map = PAL_API_GetDevCtlrPhyMap(d);
  const u8 external = static_cast<u8>(PAL_API_IsDeviceExternal(d));
  const bool discovered = PALMGR.flags & PAL_MGR_DISCOVERY_DONE;
  u32 flags = d->Flags & PAL_DESCRIPTOR_FLAGS_KEPT;
  u32 index = PAL_NO_DEVICE;
  u32 found = PAL_NO_DEVICE;
  bool moved = false;

  if (type == PAL_DEVICE_SGPIO) {
    // A rescan reports the SGPIO device again: it keeps its entry.
    PALDeviceInfo_t* s = pal_in_use(PAL_SGPIO_INDEX);
    if (s && s->PALDeviceType == PAL_DEVICE_SGPIO) {
      for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
        if (pal_path_present(s, p) && s->Path[p].Adapter == adapter) {
          s->Path[p].Handle = d->Handle;
          for (u32 i = 0; i < 3; ++i) s->Path[p].AdapterBytes[i] = d->AdapterBytes[i];
          return PAL_SGPIO_INDEX;
        }
      }
      PAL_MGR_AddDevicePath(PAL_SGPIO_INDEX, d);
      return PAL_SGPIO_INDEX;
    }
    index = PAL_SGPIO_INDEX;
  } else if (pal_is_mgmt_type(type)) {
    if (type == PAL_DEVICE_EXPANDER) {
      PALMGR.timer_flags |= PAL_TIMER_EXPANDER_PRESENT;
      flags |= PAL_DEVFLAG_EXPANDER;
    } else {
      flags |= PAL_DEVFLAG_END_DEVICE;
    }
    switch (PAL_API_MatchDevice(d, &found)) {
      case kExistingDevice:
        PAL_MGR_AddDevicePath(found, d);
        return found;
      case kFreePersistentSlot:
        index = found;
        flags |= PAL_DEVFLAG_PERSISTENT;
        break;
      case kUnavailableEntry:
        if (disable_hot_plug_events) {
          refresh_active_path(pal_device(found), d, 2);
          return found;
        }
        moved = true;
        break;
      default:
        break;
    }
    if (index == PAL_NO_DEVICE) index = highest_free_management_index();
    if (index == PAL_NO_DEVICE || index <= PALMGR.highest_index || index < PALMGR.MgmtDeviceStartIndex)
      return overflow(d);
    if (index < PALMGR.lowest_mgmt_index) PALMGR.lowest_mgmt_index = static_cast<u16>(index);
  } else {
    flags |= d->Depth == 1 ? (PAL_DEVFLAG_DIRECT | PAL_DEVFLAG_END_DEVICE) : PAL_DEVFLAG_END_DEVICE;
    if (d->Depth >= 2 && d->ParentIndex <= PAL_TOP_MGMT_INDEX) {
      PALDeviceInfo_t* parent = pal_device(d->ParentIndex);
      if (parent->DevFlags & PAL_DEVFLAG_ONBOARD_EXPANDER) flags |= PAL_DEVFLAG_BEHIND_ONBOARD;
      if (!discovered) {
        if (PAL_API_MatchDevice(d, &found) != kExistingDevice) found = PAL_NO_DEVICE;
      } else {
        if ((PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) && PAL_API_MatchDevice(d, &found) != kExistingDevice)
          found = PAL_NO_DEVICE;
        if (!(PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) || found == PAL_NO_DEVICE) {
          found = PAL_NO_DEVICE;
          const PALMgmtDevice* m = PALMGR.MgmtDevice[d->ParentIndex];
          for (u32 phy = 0; m && phy < PAL_MAX_EXP_PHYS; ++phy) {
            if (pal_phy_bit(d->ParentPhyMap, phy) && m->PhyToIndex[phy] < PALMGR.total_slots) {
              found = m->PhyToIndex[phy];
              flags |= PAL_DEVFLAG_PERSISTENT;
              break;
            }
          }
        }
      }
      if (found != PAL_NO_DEVICE && !pal_device(found)->InUse) {
        index = found;
      } else if (found != PAL_NO_DEVICE) {
        bool done = false;
        u32 r = existing_entry(found, d, ctlr_map, &moved, &done);
        if (done) return r;
        if (!moved) flags &= ~static_cast<u32>(PAL_DEVFLAG_PERSISTENT);  // placed apart
      }
    } else if (d->Depth == 1) {
      u32 usable = ctlr_map;
      if (external) usable &= ~PALMGR.ExtPhyMask;
      u32 direct = PALMGR.max_da_devices < 32 ? (1u << PALMGR.max_da_devices) - 1 : ~0u;
      usable &= direct;
      if (usable) {
        found = static_cast<u32>(__builtin_ctz(usable));
        flags |= PAL_DEVFLAG_PERSISTENT;
        if (!pal_device(found)->InUse)
          index = found;
        else
          moved = true;
      }
    }
    if (index == PAL_NO_DEVICE) index = free_slot(d);
    if (index == PAL_NO_DEVICE) return overflow(d);
    if (moved) flags &= ~static_cast<u32>(PAL_DEVFLAG_PERSISTENT);
  }
  if (moved && pal_is_mgmt_type(type)) flags &= ~static_cast<u32>(PAL_DEVFLAG_PERSISTENT);

  if (discovered && type != PAL_DEVICE_SGPIO && !pal_is_mgmt_type(type)) {
    if (index >= PALMGR.lowest_mgmt_index || index > PALMGR.total_slots - 1u) return overflow(d);
    if (index > PALMGR.highest_index) PALMGR.highest_index = static_cast<u16>(index);
  }

  PALDeviceInfo_t* e = pal_device(index);
  vmk_Memset(e, 0, sizeof *e);
  e->InUse = 1;
  e->DevFlags = flags;
  e->External = external;
  e->PALDeviceType = type;
  e->NumPhys = d->NumPhys;
  vmk_Memcpy(e->Identity, d->Identity, sizeof e->Identity);
  e->Attribute = d->Attribute;
  if (type == PAL_DEVICE_EXPANDER) fill_expander(index, e, d);
  if (moved) {
    e->Moved = 1;
    e->PersistentIndex = static_cast<u16>(found);
    PALDeviceInfo_t* f = pal_device(found);
    f->DevFlags |= PAL_DEVFLAG_PLACEHOLDER;
    f->ReplacementIndex = static_cast<u16>(index);
  }
  PAL_MGR_AddDevicePath(index, d);
  e->TimeAdded = OS_time_get();
  e->UpdateStamp = ++PALDevUpdateCntr;
  ++PALMGR.device_count;
  return index;
}

void PAL_MGR_ImportDevPathInfo(u32 device, const PALDeviceDescriptor* d, u32 path) {
  PALDeviceInfo_t* e = pal_device(device);
  if (!e || path >= PAL_MAX_PATHS) return;
  PALPath_t& p = e->Path[path];
  p.CtlrPhyMap = PAL_API_GetDevCtlrPhyMap(d);
  p.Depth = d->Depth;
  vmk_Memcpy(p.SASAddress, d->SASAddress, sizeof p.SASAddress);
  p.PALRootPtr = d->PALRootPtr;
  p.Adapter = d->PALRootPtr ? d->PALRootPtr->adapter_number : 0;
  vmk_Memcpy(p.OwnPhyMap, d->OwnPhyMap, sizeof p.OwnPhyMap);
  vmk_Memcpy(p.ParentPhyMap, d->ParentPhyMap, sizeof p.ParentPhyMap);
  p.ParentHandle = d->ParentHandle;
  p.ParentIndex = d->ParentIndex;
  p.ParentPath = d->ParentPath;
  p.Extra = d->Extra;
  p.Handle = d->Handle;
  for (u32 i = 0; i < 3; ++i) p.AdapterBytes[i] = d->AdapterBytes[i];
  set_raid_accel_io_path_handle_changed(device);
}

u32 PAL_MGR_AddDevicePath(u32 device, PALDeviceDescriptor* d) {
  PALDeviceInfo_t* e = pal_device(device);
  if (!e) return PAL_NO_PATH;
  u32 map = e->PathMap & 0xF;
  if (map == 0xF) {
    PALMGR.flags |= PAL_MGR_FIFTH_PATH;
    return PAL_NO_PATH;
  }
  u32 path = static_cast<u32>(__builtin_ctz(~map));
  PAL_MGR_ImportDevPathInfo(device, d, path);
  e->PathMap = static_cast<u8>(e->PathMap | 1u << path);
  e->RemovedPathMap = static_cast<u8>(e->RemovedPathMap & ~(1u << path));
  ++e->NumPaths;
  PAL_API_UpdateEndDevLinkRate(device);
  PAL_API_UpdateParentPhyToIndex(device, path);
  if (!(e->DevFlags & PAL_DEVFLAG_PLACEHOLDER)) PAL_API_UpdateDevPhyToIndex(e, path);
  PALPath_t& p = e->Path[path];
  p.Flags = 0;
  u32 oe = PAL_NO_DEVICE;
  if (PAL_API_GetParentOE(device, &oe, path) != 0) p.Flags |= PAL_PATHFLAG_ORDERED_OE;
  p.Port = static_cast<u8>(PAL_API_GetDevicePort(device, path));
  if (e->PALDeviceType == PAL_DEVICE_EXPANDER && (PALMGR.flags & PAL_MGR_DISCOVERY_DONE) && pal_path_count(e) == 1)
    PAL_API_AssignPhyToIndex(device);
  PAL_API_SetDeviceActivePath(device);
  return path;
}

u32 PAL_MGR_RemoveDevice(u32 device, u32 path, u32 wipe) {
  PALDeviceInfo_t* e = pal_in_use(device);
  if (!e) return 0;
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (path < PAL_MAX_PATHS && p != path) continue;
    if (!pal_path_present(e, p)) continue;
    e->PathMap = static_cast<u8>(e->PathMap & ~(1u << p));
    e->RemovedPathMap = static_cast<u8>(e->RemovedPathMap | 1u << p);
    if (e->NumPaths) --e->NumPaths;
    if (e->DevFlags & PAL_DEVFLAG_PLACEHOLDER) PAL_API_UpdateParentPhyToIndex(device, p);
  }
  if (e->PathMap) {
    PAL_API_SetDeviceActivePath(device);
  } else {
    e->InUse = 0;
    if (wipe) {
      e->PALDeviceType = PAL_DEVICE_WIPED;
      for (u32 p = 0; p < PAL_MAX_PATHS; ++p) vmk_Memset(e->Path[p].SASAddress, 0, sizeof e->Path[p].SASAddress);
    }
    if (PALMGR.device_count) --PALMGR.device_count;
  }
  // A device that lost its last path is unfrozen too: the frozen-device
  // count must not keep an entry that no longer holds a device.
  if (e->DevState & PAL_DEVSTATE_FROZEN) pal_unfreeze_device(device);
  return 0;
}

u32 PAL_MGR_MoveDevice(u32 from, u32 to) {
  PALDeviceInfo_t* f = pal_device(from);
  PALDeviceInfo_t* t = pal_device(to);
  if (!f || !t || from == to) return 0;
  *t = *f;
  PAL_API_UpdateParentPhyToIndex(to, PAL_ACTIVE_PATH);
  drive_params_move(from, to);
  return PAL_MGR_RemoveDevice(from, PAL_ACTIVE_PATH, 1);
}

u32 PAL_MGR_MoveHotAddedDevToPersistentPos(u32 device) {
  PALDeviceInfo_t* e = pal_device(device);
  if (!e || (e->DevFlags & PAL_DEVFLAG_PERSISTENT)) return device;
  const u8 bay = drive_bay(device);
  const u8* serial = drive_serial_number(device);
  static const u8 no_serial[40] = {};
  // A drive with neither a bay nor a serial number has nothing to be
  // recognised by.
  const bool known = bay != 0 || vmk_Memcmp(serial, no_serial, sizeof no_serial) != 0;
  for (u32 i = 0; known && i <= PAL_TOP_MGMT_INDEX; ++i) {
    if (i == device || pal_device(i)->InUse) continue;
    bool same = bay ? drive_box_index(i) == drive_box_index(device) && drive_bay(i) == bay
                    : vmk_Memcmp(drive_serial_number(i), serial, 40) == 0;
    if (!same) continue;
    ++PALMGR.device_count;
    *pal_device(i) = *e;
    PAL_API_UpdateParentPhyToIndex(i, PAL_ACTIVE_PATH);
    drive_params_move(device, i);
    PAL_MGR_RemoveDevice(device, PAL_ACTIVE_PATH, 1);
    return i;
  }
  if (PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY) {
    ++PALMGR.device_count;
    PAL_API_UpdateParentPhyToIndex(device, PAL_ACTIVE_PATH);
  }
  return device;
}
