// The device table's and the manager's facts by drive number.
#include "pal/device_facts.h"

#include "pal/pal_internal.h"

namespace {

// Answers one question at a time about a drive number, so callers need no pointer into the device
// table. Lookups go through entry, which turns a number at or past PAL_MAX_DEVICES, or an entry
// not in use, into null; path_of adds the path bound. The getters report null as 0, except that
// freeze exemption reports 1. The failed mark is read and set through pal_device instead, without
// the in-use lookup. The last three functions work on flag bits in PALMGR.
const PALDeviceInfo_t* entry(u32 device) { return device < PAL_MAX_DEVICES ? pal_in_use(device) : nullptr; }

const PALPath_t* path_of(u32 device, u32 path) {
  const PALDeviceInfo_t* e = entry(device);
  return e && path < PAL_DEVICE_PATHS ? &e->Path[path] : nullptr;
}

}  // namespace

u8 PALDeviceType(u32 device) {
  const PALDeviceInfo_t* e = entry(device);
  return e ? e->PALDeviceType : 0;
}

// The conditional binds last, so a missing device and the removing bit both give 1.
u8 PAL_device_freeze_exempt(u32 device) {
  const PALDeviceInfo_t* e = entry(device);
  return !e || (e->DevState & PAL_DEVSTATE_REMOVING) ? 1 : 0;
}

u8 pal_device_flags(u32 device) {
  const PALDeviceInfo_t* e = entry(device);
  return e ? e->DevState : 0;
}

u8 pal_device_path_mask(u32 device) {
  const PALDeviceInfo_t* e = entry(device);
  return e ? e->PathMap & 0x0F : 0;
}

u8 pal_path_type(u32 device, u32 path) {
  const PALPath_t* p = path_of(device, path);
  return p ? static_cast<u8>(p->Depth) : 0;
}

// The buffer needs room for 8 bytes and is filled even without a path, with zeroes.
void pal_path_sas_address(u32 device, u32 path, u8* address) {
  const PALPath_t* p = path_of(device, path);
  for (u32 i = 0; i < 8; ++i) address[i] = p ? p->SASAddress[i] : 0;
}

u32 pal_path_word(u32 device, u32 path) {
  const PALPath_t* p = path_of(device, path);
  return p ? p->CtlrPhyMap : 0;
}

u64 pal_path_handle(u32 device, u32 path) {
  const PALPath_t* p = path_of(device, path);
  return p ? p->Handle : 0;
}

u8 PAL_device_failed(u32 device) {
  const PALDeviceInfo_t* e = device < PAL_MAX_DEVICES ? pal_device(device) : nullptr;
  return e && (e->DevState & PAL_DEVSTATE_REMOVING) ? 1 : 0;
}

u32 pal_device_stamp(u32 device) {
  const PALDeviceInfo_t* e = entry(device);
  return e ? e->UpdateStamp : 0;
}

void PAL_set_device_failed(u32 device) {
  PALDeviceInfo_t* e = device < PAL_MAX_DEVICES ? pal_device(device) : nullptr;
  if (e) e->DevState = static_cast<u8>(e->DevState | PAL_DEVSTATE_REMOVING);
}

u8 PAL_MGR_persistent_positions(void) { return PALMGR.flags & PAL_MGR_PERSISTENT_BY_EXP_PHY ? 1 : 0; }
u8 PAL_MGR_paths_changed(void) { return PALMGR.flags & PAL_MGR_REDUNDANT_PATH_CHANGED ? 1 : 0; }
void PAL_MGR_clear_paths_changed(void) { PALMGR.flags = static_cast<u8>(PALMGR.flags & ~PAL_MGR_REDUNDANT_PATH_CHANGED); }
