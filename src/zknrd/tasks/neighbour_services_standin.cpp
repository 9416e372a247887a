// Stand-in until the background activities and the monitoring are built:
// no statistics or logs are kept, and background activities take no notice of
// I/O.
#include "tasks/neighbour_services.h"

#include "resource/request_pools.h"

u8 mp_save_needed_due_to_drive_errors;
u32 standin_surface_notify_count;

void surface_notify_write_occurred(void) { __atomic_add_fetch(&standin_surface_notify_count, 1, __ATOMIC_SEQ_CST); }
void expand_dequeue_req_for_old_cfg(logical_request*) {}
void RPI_complete_request(physical_request* request) { free_physical_request(request); }

void pms_count_logicals(logical_request*) {}
void pms_calculate_logical_latency(logical_request*) {}
void log_lreq(logical_request*) {}
