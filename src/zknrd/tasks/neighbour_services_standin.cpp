// Stand-in until the board services, disk discovery, the background
// activities and the monitoring are built: discovery scans no adapter and
// brings up no drive (a test may fill the drive records in its place), then
// loads the configuration from the drives the drive records name; no
// statistics or logs are kept, and background activities take no notice of
// I/O.
#include "tasks/neighbour_services.h"

#include "resource/request_pools.h"
#include "ris/ris_load.h"

u8 mp_save_needed_due_to_drive_errors;
u32 standin_surface_notify_count;

u32 board_has_compatible_cache_module(void) { return 0; }
u8 startup_discovery_complete;
void (*standin_drive_bring_up)(void);

void do_disk_discovery(void) {
  if (standin_drive_bring_up) standin_drive_bring_up();
  load_config(0);
  startup_discovery_complete = 1;
}

void surface_notify_write_occurred(void) { __atomic_add_fetch(&standin_surface_notify_count, 1, __ATOMIC_SEQ_CST); }
void expand_dequeue_req_for_old_cfg(logical_request*) {}
void RPI_complete_request(physical_request* request) { free_physical_request(request); }

void pms_count_logicals(logical_request*) {}
void pms_calculate_logical_latency(logical_request*) {}
void log_lreq(logical_request*) {}
