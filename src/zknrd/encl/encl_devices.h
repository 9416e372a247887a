// Device-table helpers the enclosure code shares: the directly attached
// drives' limit, a device's active path and whether a non-disk device is
// present.
#pragma once

#include "core/drive_params.h"
#include "kernel/types.h"
#include "pal/palmgr.h"

// Drives below this index are directly attached to the board (at most 32).
inline u32 direct_drive_limit() { return PALMGR.max_da_devices < 32 ? PALMGR.max_da_devices : 32; }

inline const PALPath_t& active_path(const PALDeviceInfo_t* e) { return e->Path[e->ActivePath % PAL_MAX_PATHS]; }

// A device in the table, in use, whose non-disk device is present.
inline bool present_non_disk(u32 device) {
  const PALDeviceInfo_t* e = pal_device(device);
  return e && e->InUse && non_disk_device_present(device);
}
