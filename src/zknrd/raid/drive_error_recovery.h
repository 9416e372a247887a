// Drive error recovery as the adapter layer's completion and the
// configuration use it: the record of failed drive commands (the drive's
// error history, the monitor counters of each error class, a drive's
// failure prediction), the treatment of one failure, and the completion of
// a block remap recorded in the configuration. log_drive_error,
// monitor_stats and set_smart_trip_detected run in any context (the
// completion path calls them without the global lock); process_errors and
// finish_remap in task context.
#pragma once

#include "kernel/types.h"

struct logical_data;
struct physical_request;

// Records one error of the completed request in its drive's history
// (`saved`: replayed from the start-up log, else null).
void log_drive_error(physical_request* request, void* saved);
// Counts the completion's error in the drive's monitor counters.
void monitor_stats(physical_request* request);
// The drive predicts its own failure (sense ASCQ given).
void set_smart_trip_detected(u32 drive, u8 ascq);
// Classifies and treats one failure (retries, resets, remaps); 0 when a
// retry recovered the request.
u32 process_errors(physical_request* request, logical_data* unit, physical_request* scratch);
// At configuration load: completes a remap whose in-progress flag is still set.
void finish_remap(void);
// When disk discovery ends: replays the errors saved before the drives'
// monitoring data was read into their histories.
void retrieve_startup_errors(void);

// Replays the errors logged before the monitoring data was read (global
// lock held; discovery's end, or the first error logged after it).
void retrieve_startup_errors(void);
// 1 for the media-error codes a remap can cure.
u32 remappable_media_error(u32 code);

// A drive's error history: a ring of 64 entries of 20 bytes, the next
// entry's index and a saturating count of errors stored.
constexpr u32 DRIVE_ERROR_ENTRIES = 64;
constexpr u32 DRIVE_ERROR_ENTRY_BYTES = 20;
struct drive_error_history {
  u8 entry[DRIVE_ERROR_ENTRIES][DRIVE_ERROR_ENTRY_BYTES];
  u32 index;
  u32 count;
};
// The drive's history (null above 31), and the errors logged for it in
// all (those kept for the replay after discovery too).
const drive_error_history* drive_error_log(u32 drive);
// The history's entries oldest first: entry `i` (0 <= i < drive_error_log_held)
// of that order. Entry 0 is the oldest while fewer than 64 errors were
// logged, else the one the next error overwrites (count mod 64).
inline u32 drive_error_log_held(const drive_error_history& h) {
  return h.count < DRIVE_ERROR_ENTRIES ? h.count : DRIVE_ERROR_ENTRIES;
}
inline const u8* drive_error_log_entry(const drive_error_history& h, u32 i) {
  u32 first = h.count < DRIVE_ERROR_ENTRIES ? 0 : h.count % DRIVE_ERROR_ENTRIES;
  return h.entry[(first + i) % DRIVE_ERROR_ENTRIES];
}
// The same history to change (the monitoring data take and clear it;
// global lock held); null above 31.
drive_error_history* drive_error_history_of(u32 drive);
u32 drive_errors_logged(u32 drive);
