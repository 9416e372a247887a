// Services of the drive adapters, the board, disk discovery, the background
// activities and the monitoring that the dispatcher and the completion path
// call.
#pragma once

#include "kernel/types.h"
#include "pal/palmgr.h"

struct logical_request;
struct physical_request;

// Drive adapters.
constexpr u32 PAL_FREEZE_ON_ERROR = 0x20000;
void PAL_API_DisableDiscovery(u8 adapter);
void PAL_API_DeviceForceIoFreeze(u64 handle, physical_request* request, u32 flags, void* device);
// The device kind of a drive number, and whether it is exempt from freezing.
u8 PAL_device_type(u32 drive);
u8 PAL_device_freeze_exempt(u32 drive);

// Board services and disk discovery.
u32 board_has_compatible_cache_module(void);
void do_disk_discovery(void);
// Set once start-up discovery has scanned the drives.
extern u8 startup_discovery_complete;

// Background activities.
void surface_notify_write_occurred(void);
void expand_dequeue_req_for_old_cfg(logical_request* request);
void RPI_complete_request(physical_request* request);

// Monitoring.
extern u8 mp_save_needed_due_to_drive_errors;
void pms_count_logicals(logical_request* request);
void pms_calculate_logical_latency(logical_request* request);
void log_lreq(logical_request* request);

// What the stand-ins record, and the device kinds tests set.
extern u8 standin_device_type[32];
extern u8 standin_device_freeze_exempt[32];
extern u32 standin_freeze_count;
extern u32 standin_discovery_disabled;
extern u32 standin_surface_notify_count;
