// Stand-in until the drive adapters, the board services, disk discovery, the
// background activities and the monitoring are built: there are no devices
// to discover or freeze (tests may set device kinds), no statistics or logs
// are kept, and background activities take no notice of I/O.
#include "tasks/neighbour_services.h"

#include "resource/request_pools.h"

u8 mp_save_needed_due_to_drive_errors;
u8 standin_device_type[32];
u8 standin_device_freeze_exempt[32];
u32 standin_freeze_count;
u32 standin_discovery_disabled;
u32 standin_surface_notify_count;

void PAL_API_DisableDiscovery(u8) { standin_discovery_disabled = 1; }
void PAL_API_DeviceForceIoFreeze(u64, physical_request*, u32, void*) {
  __atomic_add_fetch(&standin_freeze_count, 1, __ATOMIC_SEQ_CST);
}
u8 PAL_device_type(u32 drive) { return drive < 32 ? standin_device_type[drive] : 0; }
u8 PAL_device_freeze_exempt(u32 drive) { return drive < 32 ? standin_device_freeze_exempt[drive] : 0; }

u8 startup_discovery_complete;

u32 board_has_compatible_cache_module(void) { return 0; }
void do_disk_discovery(void) { startup_discovery_complete = 1; }

void surface_notify_write_occurred(void) { __atomic_add_fetch(&standin_surface_notify_count, 1, __ATOMIC_SEQ_CST); }
void expand_dequeue_req_for_old_cfg(logical_request*) {}
void RPI_complete_request(physical_request* request) { free_physical_request(request); }

void pms_count_logicals(logical_request*) {}
void pms_calculate_logical_latency(logical_request*) {}
void log_lreq(logical_request*) {}
