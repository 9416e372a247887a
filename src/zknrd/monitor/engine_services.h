// The monitoring that the RAID engine's send path and the heartbeat feed:
// per-drive monitor counters, the drives' performance records, the
// once-a-second statistics step and the management processor's mailbox.
#pragma once

#include "kernel/types.h"

// Adds to one monitor counter of the drive (saturating).
void mp_add(u32 drive, u32 counter, u32 amount);
constexpr u32 MP_SERVICE_MINUTES = 3;
// Reads the drive's performance counters (before a START STOP UNIT).
void read_performance_counter(u32 drive);
// Performance statistics of the send path: one more read or write, and the
// drive's queue depth (queued plus outstanding) as the maximum when larger.
void pms_count_drive_command(u32 drive, u32 is_write);
void pms_note_drive_queue_depth(u32 drive, u32 depth);
void pms_timer_tick(void);
// An internal command to the drive finished: a START STOP UNIT's spin-up time.
struct physical_request;
void update_start_unit_time(physical_request* request);
void check_for_orlin_command(void);
// The countdown after a hot-plug and the flag it sets when it runs out.
extern u8 mon_perf_after_hotplug_delayed;
extern u8 mon_perf_after_hotplug;

