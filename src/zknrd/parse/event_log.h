// The controller event log and the host notifier.
//
// log_event records an event four ways: in the black box, in a ring of events
// waiting for the host, in the event log kept in the configuration image, and
// as the bit of its class in the event word of the CISS configuration table.
// A management tool collects events with the controller command NOTIFY ON
// EVENT (0xD0), which stays outstanding until an event is ready or its time
// limit passes, and cancels it with 0xD1; the same command also reads the
// saved log synchronously.
//
// Locking: the ring, the outstanding request and the saved log change under
// the global lock. The copy of a record to the host runs without it, with
// event_buffer_busy set so that a second delivery cannot start meanwhile.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct logical_request;
struct dma_completion_record;

// Event classes.
enum event_class_value : u32 {
  EVENT_CLASS_NOTIFIER = 0,
  EVENT_CLASS_HOT_PLUG = 1,
  EVENT_CLASS_HARDWARE = 2,
  EVENT_CLASS_ENVIRONMENT = 3,
  EVENT_CLASS_PHYSICAL_DRIVE = 4,
  EVENT_CLASS_LOGICAL_DRIVE = 5,
  EVENT_CLASS_REDUNDANT_CONTROLLER = 6,
  EVENT_CLASS_FREE_TEXT = 11,
  EVENT_CLASS_LOCKUP = 12,
};
// Bit of the class argument: no black-box copy and no saved-log entry.
constexpr u32 EVENT_DO_NOT_SAVE = 0x8000;
constexpr u32 EVENT_CLASS_MASK = 0x7FFF;

constexpr u32 EVENT_DATA_SIZE = 64;
constexpr u32 EVENT_TEXT_SIZE = 80;  // the text and its terminating zero

// One event as the host receives it: the first 188 bytes of the 512-byte
// reply, the rest of which is zero. Multi-byte fields little-endian.
struct __attribute__((packed)) event_record {
  u32 time;                   // seconds since start (ticks / 100)
  u16 event_class;
  u16 subclass;
  u16 detail;
  u8 data[EVENT_DATA_SIZE];   // class data, as fill_detail fills it
  char text[EVENT_TEXT_SIZE];
  u32 sequence;               // total_events_logged after the count
  u32 date;                   // rtc_ymd
  u32 time_of_day;            // rtc_hms
  u8 reserved[22];
};
static_assert(offsetof(event_record, event_class) == 4);
static_assert(offsetof(event_record, subclass) == 6);
static_assert(offsetof(event_record, detail) == 8);
static_assert(offsetof(event_record, data) == 10);
static_assert(offsetof(event_record, text) == 74);
static_assert(offsetof(event_record, sequence) == 154);
static_assert(offsetof(event_record, date) == 158);
static_assert(offsetof(event_record, time_of_day) == 162);
static_assert(sizeof(event_record) == 188);

constexpr u32 EVENT_REPLY_SIZE = 512;  // bytes sent to the host per event

// A slot of the host ring: the record and, at byte 192, the next slot.
// p1_key keeps the low 16 bits of the event's p1, which an unimportant
// event is compared by (the class data need not hold p1 as given: a
// pointer parameter shows there as 0).
struct event_slot {
  event_record record;
  u16 p1_key;
  u8 pad[2];
  event_slot* link;
};
static_assert(offsetof(event_slot, link) == 192);
static_assert(sizeof(event_slot) == 200);

constexpr u32 EVENT_RING_SLOTS = 300;
constexpr u32 EVENT_RING_BYTES = EVENT_RING_SLOTS * sizeof(event_slot);  // 60,000, from pool 1
// Above this many pending events a new one is not stored: the overflow
// record takes the last free slot.
constexpr u32 EVENT_RING_OVERFLOW_AT = 298;

// NOTIFY ON EVENT options (low 32 bits of the request's block).
enum notify_on_event_options : u32 {
  NOTIFY_ANSWER_AT_ONCE = 0x0001,    // nothing pending: answer "No events to report."
  NOTIFY_READ_SAVED = 0x0002,        // read the next entry of the saved log
  NOTIFY_READ_SAVED_OLDEST = 0x0004, // read the saved log from its oldest entry
  NOTIFY_DISCARD_PENDING = 0x0008,   // drop the pending events first
  NOTIFY_CONSOLE_TEXT = 0x8000,      // nothing pending: answer with console text
};
constexpr u32 NOTIFY_TIME_LIMIT_SHIFT = 16;  // bits 16-31: seconds

// ---------------------------------------------------------------------------
// State

extern event_slot* event_ring;            // the 300 slots, linked in a circle
extern event_slot* event_pointer;         // the oldest pending event
extern event_slot* next_free_event;       // the slot to fill next; null while the ring is full
extern u32 pending_events;
extern u32 total_events_logged;           // sequence counter
extern u8 last_event_was_overflow;
extern logical_request* event_notify_request;  // the outstanding NOTIFY ON EVENT, or null
extern u8 event_buffer_busy;              // a record is being copied to the host
extern u8 external_event_buffer[EVENT_REPLY_SIZE];
extern u32 async_event_timeout;           // ticks left for the outstanding request; 0 none
extern u8 init_event_notifier_done;
extern u16 ris_host_event_ptr;            // the host's read position in the saved log
extern u16 ris_host_events_unread;        // saved entries from ris_host_event_ptr on not yet read

// Moves the reply to the host (MEM_SGHostCopy's contract). The notifier
// copies through this pointer; tests and tools may point it elsewhere.
using event_host_copy_fn = u32 (*)(logical_request* request, u64 address, u32 bytes, u32 offset, u32 flags,
                                   dma_completion_record* status);
extern event_host_copy_fn event_host_copy;
constexpr u32 EVENT_COPY_TO_HOST = 0x3;  // to the host, by the processor

// ---------------------------------------------------------------------------
// Operations

// Builds the ring, sets the black box's event ring up and positions the
// host's read position in the saved log. Called once by Init_Task.
void init_event_notifier(void);

// Records a controller event. p1 and p2 are a number or a pointer by event,
// p3-p5 numbers. Callable from any context, with or without the global
// lock; returns with the lock as the caller had it.
void log_event(u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5);

// Fills bytes 10-153 of a record (class data and text) from the
// parameters. With from_saved_log set the parameters are the 32-bit values
// of a saved entry: pointers among them are never followed.
void fill_detail(event_record* record, u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4,
                 u32 p5, u32 from_saved_log);

// Fills the attached-device part of an expander phy event: 1 when the phy
// leads to a bay, 2 to a connector (io_module and connector out), 0 when
// nothing known is attached.
u32 fill_attached_phy_error_info(event_record* record, u32 device, u32 phy, u32* io_module, u32* position);

// 1 for the events kept once while pending and never saved: class 0 and
// 2/4, 2/5, 4/1.
u32 unimportant_event(u32 event_class, u32 subclass);

// Delivers the oldest pending event to the outstanding request: 0 when it
// did, 1 otherwise (also outside a firmware task). Returns with the global
// lock as the caller had it.
u32 event_to_host(void);
// Delivers when events are pending and a request is outstanding (each pass
// of the background task).
void check_for_event_to_host(void);
// The background task's count-down of the outstanding request's time
// limit: ticks that passed since its last count-down. When the limit runs
// out the request is answered with "Event timeout reached; no events to
// report.".
void async_event_timeout_elapsed(u32 ticks);

// Sets the host's read position to the oldest saved entry (configuration load).
void get_oldest_event(void);

// Controller commands 0xD0 and 0xD1; 1 when the request is finished.
u32 bmic_notify_on_event(logical_request* request);
u32 bmic_cancel_event_notify(logical_request* request);

// The test event generator (diagnostics option bit 16, once per background pass).
constexpr u32 DIAGS_AUTO_GENERATE_EVENTS = 0x10000;
void auto_generate_event(void);

// ---------------------------------------------------------------------------
// Where events happened, from the drive-adapter device table and the
// enclosure records.

// The box/bay word (box << 8 | bay) of a drive; 0xFF00 when the drive is in
// no box (the bay is then shown as drive + 1).
u32 event_drive_box_bay(u32 drive);
// The two port characters of a drive and the box number on that port; 0
// when the port is not known.
u32 event_drive_port(u32 drive, char port[2], u8* port_box);
// The two port characters of a box; 0 when not known.
u32 event_box_port(u32 box, char port[2]);
// The name of a box's storage system ("Unknown" when not known).
const char* event_box_name(u32 box);
// The device a phy of an expander leads to.
struct event_attached_device {
  u8 found;        // a known device is attached
  u8 shares_path;  // the two devices share a path
  u8 type;         // device type of the attached device
  u8 kind;         // 1 a bay, 2 a connector
  u8 io_module;
  u8 position;     // the bay, or 0 IN / 1 OUT connector
  u16 index;       // its device index
  u64 sas_address;
};
u32 event_attached_device_of_phy(u32 device, u32 phy, event_attached_device* out);
