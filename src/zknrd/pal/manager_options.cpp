// What the manager keeps of the configuration's and the controller
// parameters' settings, and the device's wish for spares from its own box.
#include "bmic/bmic_services.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"

u8 pal_mgr_redundant_path_flags;
u8 pal_mgr_path_selection_method;
u8 pal_mgr_unmask_option;

// A drive asks for a spare from its own box: an end device (device flag
// bit 3) holding a SATA or SAS disk. Expanders, enclosure processors and the
// SGPIO device never serve as members, so never ask.
u8 PAL_device_box_matching(u32 device) {
  const PALDeviceInfo_t* e = device < PAL_MAX_DEVICES ? pal_device(device) : nullptr;
  if (!e || !e->InUse || !(e->DevFlags & PAL_DEVFLAG_END_DEVICE)) return 0;
  return e->PALDeviceType == PAL_DEVICE_SATA || e->PALDeviceType == PAL_DEVICE_SAS ? 1 : 0;
}

void PAL_MGR_set_redundant_path_flags(u8 flags) { pal_mgr_redundant_path_flags = flags; }
void pal_mgr_set_path_selection_method(u8 method) { pal_mgr_path_selection_method = method; }
void pal_mgr_set_unmask_option(u32 on) { pal_mgr_unmask_option = on ? 1 : 0; }
