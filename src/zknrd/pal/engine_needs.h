// What the drive-adapter layer needs of the RAID I/O engine and of the
// drive records beyond what raid/raid.h, core/ and tasks/ declare: the
// drive queue records' counts and flags, the adapter-queue-full hold, the
// bus-reset state, the request timeout list, drive error logging, the
// freeze timer, adapter restart and recovery, the phy checks, and the
// drive-record fields the layer reads or moves. Global lock held where the
// engine's own rules ask for it.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Drive queue records (`pdd`).
// A request counted as queued (queue_flags bit 0) has completed.
void pdd_queued_command_done(u32 drive);
// The drive's queue record asks for a restart (requests still held).
u32 pdd_restart_wanted(u32 drive);
// The drive's bus was reset while it was present (after-reset flag).
u32 pdd_after_reset(u32 drive);

// The adapter's queue-full hold (`AQF`) is set.
u32 AQF_active(u32 adapter);
void dequeue_AQF_waiting_drive(u32 adapter, u32 drive);

// Bus-reset state.
extern u8 bus_reset_occurred;
extern u8 bus_reset_delay_counter[2];
void handle_adapter_reset(u32 adapter);
void start_reset_recovery(u32 adapter);
void restart_adapter(u32 adapter);

// Takes the request off the timeout list.
void cancel_timeout_callback(physical_request* request);
// The drive error log and statistics of a failed completion.
void log_drive_error(physical_request* request, void* extra);
void monitor_stats(physical_request* request);
// One second of a frozen device's freeze countdown.
void check_device_iofreeze_timeout(u32 device);
void check_expander_phy_status(u32 expander, u32 phy);
void set_smart_trip_detected(u32 device, u8 sense_byte_3);
// An adapter request (opcode 0xE1) to the controller's own index `drive`,
// waited for; the driver status.
u8 internal_adapter_request(u32 drive, physical_request* request, logical_request* logical, u32 length);

// Drive-record fields (`drive_params`) the layer reads or moves.
u8 drive_non_disk_present(u32 drive);
u8 drive_box_index(u32 drive);
u8 drive_bay(u32 drive);  // phys_bay_in_box
const u8* drive_serial_number(u32 drive);  // 40 bytes
u64 drive_capacity_blocks(u32 drive);
u64 drive_reserved_area_block(u32 drive);
void drive_set_box(u32 drive, u8 box_index, u8 bay);
// Moves the whole record from one index to another and clears the old one.
void drive_params_move(u32 from, u32 to);

// What the stand-ins record, and the drive records and holds tests set.
struct engine_standin_drive {
  u8 non_disk;
  u8 box_plus_one;  // 0: in no box (box_index 255)
  u8 bay;
  u8 after_reset;
  u8 serial[40];
  u64 capacity;
  u64 reserved_area;
  u32 queued;      // requests held in the drive's queues
};
extern engine_standin_drive engine_standin_drives[32];
extern u8 engine_standin_aqf[2];
extern u32 engine_standin_aqf_dequeues;
extern u32 engine_standin_restart_adapter_calls;
extern u32 engine_standin_reset_recovery_calls;
extern u32 engine_standin_adapter_resets;
extern u32 engine_standin_timeouts_cancelled;
extern u32 engine_standin_errors_logged;
extern u32 engine_standin_iofreeze_checks;
extern u32 engine_standin_phy_checks;
extern u32 engine_standin_smart_trips;
extern u8 engine_standin_adapter_request_status;
