// The event log kept in the configuration image, and the deferred save of
// the image that the event log asks for.
//
// The log lives in the image's event-log section at byte 0x2020: a count of
// entries (at most 128), the index of the next entry, then 128 entries of 44
// bytes. The in-memory image is in host byte order; saving and loading
// convert (the first three 16-bit words and the nine 32-bit words of each
// entry are big-endian on the drives).
#pragma once

#include <cstddef>

#include "kernel/types.h"

constexpr u32 RIS_EVENT_LOG_OFFSET = 0x2020;  // in the configuration image
constexpr u32 RIS_EVENT_LOG_ENTRIES = 128;

struct ris_event_entry {
  u16 event_class;
  u16 subclass;
  u16 detail;
  u16 zero;
  u32 p1, p2, p3, p4, p5;
  u32 date;          // rtc_ymd
  u32 time_of_day;   // rtc_hms
  u32 seconds;       // since start
  u32 sequence;
};
static_assert(offsetof(ris_event_entry, p1) == 8);
static_assert(offsetof(ris_event_entry, date) == 28);
static_assert(offsetof(ris_event_entry, seconds) == 36);
static_assert(offsetof(ris_event_entry, sequence) == 40);
static_assert(sizeof(ris_event_entry) == 44);

struct ris_event_log {
  u16 count;        // entries held, at most 128
  u16 next_index;   // 0-127
  ris_event_entry entries[RIS_EVENT_LOG_ENTRIES];
};
static_assert(offsetof(ris_event_log, entries) == 4);
static_assert(sizeof(ris_event_log) == 4 + 128 * 44);

// The event-log section of the loaded image, or null while none is loaded.
// Caller holds the global lock while it reads or writes the log.
ris_event_log* ris_event_section(void);

// The deferred save: set when the image should be written (save_ris runs
// later, where it may: ris/ris_save.h), and the tick time of the latest
// save_ris call.
extern u8 save_ris_needed;
extern u32 last_save_ris_time;
