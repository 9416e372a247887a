// Adapter reset recovery as the drive queues, the completion path and the
// heartbeat see it: the bus-reset hold, the recovery commands' logical
// request, and the restart of a drive's queues.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 RESET_RECOVERY_BUSES = 2;

// A reset happened and recovery is not complete.
extern u8 bus_reset_occurred;
// Heartbeat seconds left before recovery of each bus starts.
extern u8 bus_reset_delay_counter[RESET_RECOVERY_BUSES];
// The logical request of the reset-recovery commands.
extern logical_request* bus_reset_recovery_logical;

void adapter_restart_init(void);
void handle_adapter_reset(u32 bus);
void start_reset_recovery(u32 bus);
// Sends the drive's queued requests unless its bus is in delay or it has
// commands outstanding. Global lock held.
void restart_device(u32 drive);
void check_reset_recovery_complete(void);
// Counts down a frozen device's freeze timer (heartbeat, once a second).
void check_device_iofreeze_timeout(u32 device);
// An internal command to the drive finished.
void update_start_unit_time(u32 drive);
