// What the rest of the firmware reads of the device table and the manager
// by drive number (0-31): a device's type, state and paths, its failed
// mark, and the manager's placement and path-change flags. Any context;
// single fields are read without the lock, the writers hold it.
#pragma once

#include "kernel/types.h"

constexpr u32 PAL_DEVICE_PATHS = 4;

// The type of the device in the entry (pal_device_type_value), 0 when the
// entry holds none.
u8 PALDeviceType(u32 device);
// The device is exempt from freezing: no device, or one being removed or failed.
u8 PAL_device_freeze_exempt(u32 device);
// The device state byte (bits 0x88: the device is going away).
u8 pal_device_flags(u32 device);
// Paths the device is reached by (bits 0-3).
u8 pal_device_path_mask(u32 device);
// The hops of one path: 1 when it is the controller's own phy.
u8 pal_path_type(u32 device, u32 path);
// The SAS address of one path (8 bytes as the path record holds them).
void pal_path_sas_address(u32 device, u32 path, u8* address);
// The u32 of one path record reported in the extended physical LUN list:
// the controller phys under the path.
u32 pal_path_word(u32 device, u32 path);
// The adapter's handle of the device on one path.
u64 pal_path_handle(u32 device, u32 path);

// The device's failed mark (state bit 0x80: failed or being removed; it
// drives the fault LED, and the send path fails its commands). Global lock
// held to set it.
u8 PAL_device_failed(u32 device);
void PAL_set_device_failed(u32 device);
// The stamp the table gave the device in the entry when it was added (0
// for an entry not in use): a device put in its place later has another.
u32 pal_device_stamp(u32 device);
// The manager places devices by expander phy (persistent positions).
u8 PAL_MGR_persistent_positions(void);
// The manager's flag that a redundant path of a configured drive changed.
// Reading does not clear it; PAL_MGR_clear_paths_changed does.
u8 PAL_MGR_paths_changed(void);
void PAL_MGR_clear_paths_changed(void);

// The device asks for spares from its own box (a SATA or SAS end device),
// and the manager's copy of the controller block's redundant-path flags
// (pal/manager_options.cpp).
u8 PAL_device_box_matching(u32 device);
void PAL_MGR_set_redundant_path_flags(u8 flags);
extern u8 pal_mgr_redundant_path_flags;
