// The trace log: a ring of formatted events by class. This build allocates
// no ring, so the log stays off and events that pass the mask are printed on
// the console instead.
#pragma once

#include "kernel/types.h"

constexpr u32 DEBUG_TRACE_LOG_ENTRIES = 20971;
constexpr u32 DEBUG_TRACE_FORMAT_LEN = 160;
constexpr u64 DEBUG_TRACE_DEFAULT_MASK = 0x2088D;
constexpr u64 DEBUG_TRACE_ALSO_PRINT = 1ull << 63;  // class bit: print as well as record

struct debug_trace_log_entry {
  u64 event_class;
  u32 time;  // low-precision timer count
  u8 task;   // firmware task number, 0xFF outside the tasks
  u8 interrupts_enabled;
  char format[DEBUG_TRACE_FORMAT_LEN];
  u32 args[6];
};
static_assert(sizeof(debug_trace_log_entry) == 200);
static_assert(offsetof(debug_trace_log_entry, time) == 8);
static_assert(offsetof(debug_trace_log_entry, task) == 12);
static_assert(offsetof(debug_trace_log_entry, interrupts_enabled) == 13);
static_assert(offsetof(debug_trace_log_entry, format) == 14);
static_assert(offsetof(debug_trace_log_entry, args) == 176);

extern debug_trace_log_entry* debug_trace_log_buffer;  // null: the log is off
extern u32 debug_trace_log_buffer_index;                // next entry to fill
extern u8 debug_trace_log_wrapped;
extern u64 debug_trace_log_mask;  // event classes recorded
extern u32 last_output_log_buffer_index;

// Allocates nothing: 0.
int debug_trace_init_log(void);
// Records (or, without a ring, prints) an event whose class meets the mask.
void debug_trace_log_evt(u64 event_class, const char* format, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5);
// Prints the entries from start_index up to the newest whose class meets
// show_mask, whose time is not below min_time and, with a filter, whose text
// contains it (case ignored, '?' matches any character).
void debug_trace_dump_log(u32 start_index, u64 show_mask, u32 min_time, const char* filter);
// The index `n` entries before the next one to fill.
[[nodiscard]] u32 calc_trace_log_start_idx(u32 n);
