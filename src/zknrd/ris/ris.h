// The in-memory configuration image: one copy, in host byte order, null
// while no configuration is loaded.
#pragma once

#include "kernel/types.h"

struct ris_image;
extern ris_image* global_ris;

// RAID offload: whether the device belongs to a unit with RAID offload, the
// host notification of an accelerated-path change, and a changed handle of
// a device's active path.
u32 is_device_in_raid_offload_unit(u32 device);
void set_accel_host_event_notification(u32 bits);
void set_raid_accel_io_path_handle_changed(u32 device);
// What the stand-ins record, and the devices tests put in offload units.
extern u32 standin_raid_offload_devices;
extern u32 standin_accel_notifications;
