// Stand-in until the configuration image is built: no image is loaded; the
// devices of RAID-offload units are those tests name, and notifications are
// only counted.
#include "ris/ris.h"

ris_image* global_ris;

u32 standin_raid_offload_devices;
u32 standin_accel_notifications;
u32 is_device_in_raid_offload_unit(u32 device) { return device < 32 ? standin_raid_offload_devices >> device & 1 : 0; }
void set_accel_host_event_notification(u32) { __atomic_add_fetch(&standin_accel_notifications, 1, __ATOMIC_SEQ_CST); }
void set_raid_accel_io_path_handle_changed(u32) {}
