// Background activities and the idle task: the BKGND loop, its pauses, the
// process list and the media-error log (the rebuild: bkgnd/rebuild_services.h).
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

extern u32 Bkgnd_Events;
// The unit whose stripes background I/O may hold (255: none): RAID 0 and
// direct units take stripe locks only for it.
extern u8 background_stripe_lock_unit;
constexpr u8 NO_STRIPE_LOCK_UNIT = 255;

void Bkgnd_Disk_Task(u32 input);
void Idle_Task(u32 input);
void start_bkgnd_disk_task(void);
// The event log's share of a background pass: hand events to a waiting host
// request, count down its time limit (`last` is the time of the previous
// count-down), generate test events when asked.
void bkgnd_event_duties(u32* last);

// ---------------------------------------------------------------------------
// The loop's state other parts read and set

extern u32 last_host_activity_time;
extern u32 last_sa_time;
extern u32 last_mp_time;
extern u32 last_spindown_check_time;
// The drive whose write cache the toggle test (diags_options bit 21) turned last.
extern u32 toggle_wce_drive;
extern u8 mon_perf_needed;
extern u8 mon_perf_running;
extern u8 mp_command_pending;
extern u8 surface_analysis_needed;
extern u32 surface_analysis_countdown_timer;
// The blink record and its timer: bkgnd/housekeeping.h.
extern u8 drive_test_needed;
extern u8 predictive_failure_service_needed;
// Per drive: a drive self-test is under way, and its start tick (set by
// the drive-failure path, polled by the background task).
extern u8 dst_running[32];
extern u32 dst_start_time[32];

// The surface-delay decision: whether a surface-analysis step is due, from
// the setting (tenths of a second), the idle ticks, the ticks since the
// surface pass last changed and since the last step, and whether a pass is
// under way.
struct surface_delay_input {
  u32 delay;          // the configuration's surface delay, tenths of a second
  u32 idle;           // ticks without host activity
  u32 since_change;   // ticks since the latest surface-pass change
  u32 since_step;     // ticks since the latest surface-analysis step
  bool in_progress;   // a surface pass is under way
  bool disabled;      // surface analysis switched off (diagnostics option, configuration on hold)
};
struct surface_delay_result {
  bool needed;
  u32 countdown;      // tenths of a second, reported to the host
};
surface_delay_result surface_delay_decision(const surface_delay_input& in);

// The activity choice of a pass: the first activity that applies.
enum bkgnd_activity : u8 {
  BKGND_EXPAND_FOR_HOST,  // a host request waits on an expanding stripe
  BKGND_MON_PERF_HOTPLUG,
  BKGND_DRIVE_TEST,
  BKGND_REBUILD,
  BKGND_ERASE,
  BKGND_EXPAND,
  BKGND_MON_PERF,
  BKGND_SURFACE,          // after the spare spin-down check
  BKGND_SLEEP,            // after the spare spin-down check: nothing to do
};
struct bkgnd_activity_input {
  bool host_waiting_on_expanding_stripe;
  bool mon_perf_after_hotplug, mon_perf_running, mon_perf_needed, mp_command_pending, mon_perf_after_hotplug_delayed;
  bool mon_perf_forced;     // the monitor-and-performance wait ran out
  u32 idle;                 // ticks without host activity
  u32 logical_io_count;     // logical requests outstanding
  bool drive_test_needed;
  bool expand_running, expand_needed, expand_disabled, expand_priority;
  bool rebuild_needed;      // rebuild_needed or units still to search
  bool rebuild_running, rebuild_priority;
  bool erase_needed;
  bool surface_needed;
};
bkgnd_activity bkgnd_choose_activity(const bkgnd_activity_input& in);

// Once a day: surface-pass events and the days each unit went without a
// completed pass (the day's count in the unit record's byte 541).
void bkgnd_daily_surface_bookkeeping(void);

// ---------------------------------------------------------------------------
// Pauses

extern u8 background_pause;
extern u8 background_paused;
extern u8 host_background_pause;
extern u8 host_background_paused;
extern u8 disabled_background_paused;
extern u8 background_waiting_for_cli_bmic;
extern u8 sep_scan_flag;
// Firmware pauses nest: each suspend is counted, and only the last resume
// lets the task go on.
extern u32 background_suspend_count;
// The firmware's pause: the suspend waits until the background task is in
// no step (it returns at once in that task, or when it never started).
// False when it gave the wait up: the task stays in a step that waits for
// drives their adapter cannot reach (its controller has not come back from
// a reset), and a command that needs background work paused is refused.
// The pause stays counted either way: background_resume ends it.
bool background_suspend(void);
void background_resume(void);
// A pause counted like background_suspend's, for callers that may not wait
// for the background task (it may be waiting for them): the next pause
// check holds the task. Ended by background_resume.
void background_hold(void);
u32 bmic_background_suspend(logical_request* request);
u32 bmic_background_resume(logical_request* request);
void background_resume_on_cfg_tbl_update(void);
void background_assume_primary(void);

// ---------------------------------------------------------------------------
// The process list

// Result of a handler: positive to run again later (the percentage left),
// otherwise finished.
using bknd_process_handler = s32 (*)(u64 private_value);
u32 bkgnd_process_schedule(bknd_process_handler handler, u64 private_value);
void bknd_process_run(void);
u32 bknd_process_cancel(bknd_process_handler handler, u64 private_value);
void bkgnd_process_init(void);
int cli_bkgnd_process(int argc, char** argv, int* lengths);

// ---------------------------------------------------------------------------
// The media-error log

struct media_error_entry {
  u32 count;   // 0: free
  u32 drive;
  u8 flags;    // media_error_flag_bits
  u8 reserved[7];
  u64 block;
  u64 info;
};
static_assert(sizeof(media_error_entry) == 32);
enum media_error_flag_bits : u8 {
  MEF_RETEST = 0x01,
  MEF_MEDIUM_ERROR = 0x02,
  MEF_INFO_VALID = 0x04,
  MEF_UNFIXABLE = 0x08,
  MEF_SHORT_CIRCUIT = 0x10,
  MEF_KEPT = 0x20,
};
constexpr u32 MEDIA_ERROR_LOG_ENTRIES = 100;
extern media_error_entry media_error_log[MEDIA_ERROR_LOG_ENTRIES];
extern u8 media_error_log_full;

// Adds a failed drive request to the media-error log.
void log_media_error(physical_request* request);
// 1 when the drive's block is logged as one that short-circuits reads.
u32 known_bad_block(u32 drive, u64 block);
void log_bad_block(u32 drive, u64 block, u64 info, u32 count, u32 flags);
void mark_media_error_unfixable(u32 drive, u64 info);
void delete_media_errors(u32 drive, u64 block, u32 count);
// delete_all_media_errors and chkblk_restart: ris/ris_services.h.
void clear_media_error_entry(media_error_entry* entry);
u32 get_media_error_count(void);
// One retest of a logged block (background task, host quiet).
void check_media_errors(void);
void print_chkblk(void);

// ---------------------------------------------------------------------------
// What other subsystems ask of the erase (bkgnd/erase.h), rapid parity
// initialisation and surface analysis

// Non-zero when the sense says an erase or sanitize is in progress.
u32 erase_kcq_sanitize_in_progress(u8 key, u8 code, u8 qualifier);
// Non-zero when the drive's parameters are held for a sanitize (its slot
// stays listed while the drive is away).
u32 is_drive_params_set_for_sanitizing(u32 drive);
// Notes whether the drive can take part in rapid parity initialisation.
void RPI_check_drive_capability(u32 drive);
// Non-zero while a rapid parity initialisation uses the drive.
u32 RPI_undergoing_in_drive(u32 drive);
// The surface scan's record of its pass: the unit's surface flag byte as
// the pass found it when it began (bit 4: the unit's read errors are
// reported already). 0 for a unit no pass runs on.
u8 surface_pass_report_flags(u32 unit);
