// Services of the drive adapters, the background
// activities and the monitoring that the dispatcher and the completion path
// call.
#pragma once

#include "kernel/types.h"
#include "pal/device_facts.h"
#include "pal/palapi.h"
#include "tasks/disk_discovery.h"

struct logical_request;
struct physical_request;

// Drive adapters.
// (PAL_API_DisableDiscovery and PAL_API_DeviceForceIoFreeze: pal/palapi.h;
// the device's type and freeze exemption: pal/device_facts.h.)
constexpr u32 PAL_FREEZE_ON_ERROR = PAL_FREEZE_AFTER_RESET;


// Background activities.
void surface_notify_write_occurred(void);
void expand_dequeue_req_for_old_cfg(logical_request* request);
void RPI_complete_request(physical_request* request);

// Monitoring.
extern u8 mp_save_needed_due_to_drive_errors;
void pms_count_logicals(logical_request* request);
void pms_calculate_logical_latency(logical_request* request);
void log_lreq(logical_request* request);
