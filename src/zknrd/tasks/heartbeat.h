// The once-a-second heartbeat and the command timeouts.
//
// The OS tick calls heartbeat_task every 100 ticks in timer context; it
// takes the global lock for its whole pass and must not sleep. It counts
// seconds, drives the periodic work of other subsystems, watches an
// adapter's bus reset and runs the command timeouts: every physical request
// sent to a drive waits on the timeout list (IoPathVars, by expiry second)
// with a stage handler, and an expired request climbs abort, device reset,
// a second device reset and a lockup.
//
// The timeout operations run with the global lock held; they take it when
// the caller does not hold it (the adapters' completion path may run
// without it).
#pragma once

#include "kernel/types.h"
#include "resource/physical_request.h"

extern u32 one_sec_tick;         // seconds since start-up
extern u8 service_time_count;    // seconds within the current minute
extern u8 abort_needed;          // a stage asked for aborts at the end of this pass
extern u8 reset_drive;           // a stage asked for device resets
extern u8 bus_reset_retry_counter;
extern u8 dbg_dump_done;         // the adapter's information was dumped once

// Bits of physical_request::abort_on_timeout.
constexpr u8 ABORT_TIMED_OUT = 0x1;  // timed out at least once
constexpr u8 ABORT_TO_SEND = 0x2;    // an abort is to be sent

void heartbeat_task(u32 input);

// Expiry = one_sec_tick + seconds; requests of equal expiry keep insertion order.
void set_timeout_callback(physical_request* request, u32 seconds, physical_timeout_handler handler);
// Takes the request off the timeout list; nothing when it is not on it.
void cancel_timeout_callback(physical_request* request);
void reschedule_timeout_callback(physical_request* request, u32 seconds, physical_timeout_handler handler);

void timeout_handler_stage1_abort(physical_request* request);
void timeout_handler_stage2_reset(physical_request* request);
void timeout_handler_stage3_reset(physical_request* request);
void timeout_handler_stage5_lockup(physical_request* request);
