// Background activities and the idle task.
#pragma once

#include "kernel/types.h"

extern u32 Bkgnd_Events;
extern u8 host_background_pause;
extern u8 host_background_paused;
// The unit whose stripes background I/O holds (all ones: none): RAID 0 and
// direct units take stripe locks only for it.
extern u32 background_stripe_lock_unit;

void Bkgnd_Disk_Task(u32 input);
void Idle_Task(u32 input);
void start_bkgnd_disk_task(void);
// The event log's share of a background pass: hand events to a waiting host
// request, count down its time limit (`last` is the time of the previous
// count-down), generate test events when asked.
void bkgnd_event_duties(u32* last);

struct physical_request;
// Adds a failed drive request to the media-error log.
void log_media_error(physical_request* request);
// The media-error log's list of blocks made unreadable on purpose: 1 when
// it holds the drive's block; log_bad_block adds one (info: the block the
// drive reported, flags: how it was found and treated).
u32 known_bad_block(u32 drive, u64 block);
void log_bad_block(u32 drive, u64 block, u64 info, u32 count, u32 flags);
// Non-zero when the sense says an erase or sanitize is in progress.
u32 erase_kcq_sanitize_in_progress(u8 key, u8 code, u8 qualifier);
// Non-zero when the drive's parameters are held for a sanitize (its slot
// stays listed while the drive is away).
u32 is_drive_params_set_for_sanitizing(u32 drive);
// Per drive: a drive self-test is under way, and its start tick (set by
// the drive-failure path, polled by the background task).
extern u8 dst_running[32];
extern u32 dst_start_time[32];
// Notes whether the drive can take part in rapid parity initialisation.
void RPI_check_drive_capability(u32 drive);
// Non-zero while a rapid parity initialisation uses the drive.
u32 RPI_undergoing_in_drive(u32 drive);
// The surface scan's record of its pass: the unit's surface flag byte as
// the pass found it when it began (bit 4: the unit's read errors are
// reported already). 0 for a unit no pass runs on.
u8 surface_pass_report_flags(u32 unit);
// What the stand-ins record, and the sanitize holds tests set (bit per drive).
extern u32 standin_media_errors_logged;
extern u32 standin_bad_blocks_logged;
extern u32 standin_sanitizing_drives;
// The pass-start flag bytes the stand-in reports, per unit (tests set them).
extern u8 standin_surface_report_flags[64];
