// The black box: what the management processor collects about the
// controller. Two rings fill as the firmware runs (console text, controller
// events); fill_bb_data drains them, with the two dictionaries, the static
// sections and the periodic samples, into the black-box section of the
// sampling command's reply, as self-describing records.
//
// Locking: each ring has a spinlock of its own, taken by its producer
// (bb_sob_put_data, log_bb_event) and by the drain. The drain holds the
// global lock as well; the ring locks are always taken after it and no
// console line is printed while one is held.
#pragma once

#include <cstddef>

#include "kernel/spinlock.h"
#include "kernel/types.h"

// ---------------------------------------------------------------------------
// Console-text ring

constexpr u32 BB_SOB_SLOTS = 2048;
constexpr u32 BB_SOB_SLOT_BYTES = 80;
constexpr u32 BB_SOB_CLOSED = 79;  // a slot's fill when it is closed
constexpr u32 BB_SOB_MAX_WAITING = 2047;

struct bb_sob_node {
  bb_sob_node* next;
  char* slot;
  u32 fill;
};

extern char bb_sob_buffer[BB_SOB_SLOTS * BB_SOB_SLOT_BYTES];
extern bb_sob_node bb_sob_data[BB_SOB_SLOTS];
extern bb_sob_node* bb_sob_pointer;    // oldest closed slot not yet drained
extern bb_sob_node* bb_next_free_sob;  // the slot being filled
extern u32 bb_sobs_in_use;             // closed slots waiting
extern u8 bb_sob_init;
extern spinlock_t bb_sob_lock;

// Builds the ring; once, first in bring-up.
void init_bb_sob_data(void);
// A piece of console output.
void bb_sob_put_data(u32 length, const void* text);

// ---------------------------------------------------------------------------
// Event ring

constexpr u32 BB_EVENT_SLOTS = 300;
constexpr u32 BB_EVENT_TIMESTAMP_BYTES = 20;
constexpr u32 BB_EVENT_TEXT_BYTES = 80;
// The event text kept: with its line feed, carriage return and NUL it fills
// the text field.
constexpr u32 BB_EVENT_TEXT_MAX = BB_EVENT_TEXT_BYTES - 3;
constexpr u32 BB_EVENT_OVERFLOW_AT = 299;

struct bb_event_slot {
  char timestamp[BB_EVENT_TIMESTAMP_BYTES];
  char text[BB_EVENT_TEXT_BYTES];
  u16 event_class;
  u16 subclass;
  u16 code;
  u16 detail1;  // low 16 bits of the event's first detail value
  bb_event_slot* link;
};
static_assert(offsetof(bb_event_slot, text) == 20);
static_assert(offsetof(bb_event_slot, event_class) == 100);
static_assert(offsetof(bb_event_slot, detail1) == 106);
static_assert(sizeof(bb_event_slot) == 120);

extern bb_event_slot* bb_event_data;       // the 300 slots (pool 1)
extern bb_event_slot* bb_event_pointer;    // oldest pending event
extern bb_event_slot* next_free_bb_event;  // null while the ring is full
extern u32 pending_bb_events;
extern u8 last_bb_event_was_overflow;
extern spinlock_t bb_event_lock;

// Allocates and links the ring (called by init_event_notifier).
void init_bb_event_data(void);
// Copies a controller event into the ring (called by log_event for every
// event that may be saved).
void log_bb_event(u32 event_class, u32 subclass, u32 code, u64 detail1, u64 detail2, u32 detail3, u32 extra1,
                  u32 extra2);

// ---------------------------------------------------------------------------
// Records

constexpr u8 BB_TYPE_DESCRIPTOR = 0xC4;
constexpr u8 BB_TYPE_MEMBER = 0xCC;
constexpr u8 BB_TYPE_STATIC = 0x70;
constexpr u8 BB_TYPE_PERIODIC = 0x60;
constexpr u8 BB_TABLE_ITEMS = 5;
constexpr u8 BB_TABLE_GROUPS = 9;
constexpr u32 BB_HEADER_BYTES = 10;
constexpr u32 BB_DESCRIPTOR_BYTES = 96;
constexpr u32 BB_SPACE = 4096;  // bytes of records one call returns at most
constexpr u32 BB_DATA_MAX = BB_SPACE - BB_HEADER_BYTES;
constexpr u32 BB_CONTROL_BLACK_BOX = 0x400000;

// Item dictionary: code bytes item, kind, width, multiplicity.
struct bb_cvfw_desc {
  u8 item, kind, width, multiplicity;
  u32 zero;
  const char* label;
};
constexpr u32 BB_CVFW_ROWS = 116;
extern const bb_cvfw_desc CVFW_DescRecord[BB_CVFW_ROWS];

// Periodic-group dictionary.
struct bb_group_desc {
  u8 type, group, member, kind, width, multiplicity;
  u8 zero[2];
  const char* label;
};
constexpr u32 BB_GROUP_ROWS = 28;
extern const bb_group_desc CV_Data_Collection_DescRecord[BB_GROUP_ROWS];

// Event class, subclass and code to the item of its record; ends at class 0xFF.
struct bb_event_map_row {
  u8 event_class, subclass, code, item;
};
extern const bb_event_map_row EventToDescriptorMap[];
// The item of the first row that matches, or 0 when none does.
u8 bb_event_item(u32 event_class, u32 subclass, u32 code);

extern u8 bb_next_cvfw_descriptor;
extern u8 bb_next_data_collection_descriptor;
extern u8 bb_next_static;

// Writes the black-box section: `section` addresses its 32-bit length word
// (which counts itself), the records follow it, and the caller's buffer
// ends at buffer_start + buffer_size. Nothing but the length unless bit 22
// of the control word is set.
void fill_bb_data(u8* section, u8* buffer_start, u32 buffer_size, u32 control);

// The PCI slot the records carry (the host's wellness record "PS").
u8 bb_pci_slot(void);

// Writes a data record's header; the data length is set separately.
void bb_put_header(u8* record, u8 type, u8 table, u8 item, u8 part, u32 length);

// ---------------------------------------------------------------------------
// Static and periodic sections (bb_sections.cpp)

struct bb_section_state {
  u32 next_entry;
  u8 stage;
  u8 part;
};

extern u8 lockup_processed;
extern u8 bb_controller_info_idx;
extern bb_section_state unit_info, drive_info, enclosure_info;

// A saved lockup not yet reported: its record (item 0x29) at `at`, whose
// space is `space` bytes. The bytes written, 0 when there is none to report.
u32 fill_lockup_info(u8* at, u32 space);
// One static section; the bytes written. *finished is set when the
// section has nothing more to send.
u32 fill_controller_info(u8* at, u32 space, bool* finished);
u32 fill_logical_drive_info(u8* at, u32 space, bool* finished);
u32 fill_physical_drive_info(u8* at, u32 space, bool* finished);
u32 fill_enclosure_info(u8* at, u32 space, bool* finished);
// At most one kind of periodic record run into `destination` (4096
// bytes); the bytes written, 0 when nothing was due.
u32 fill_periodic_data(u8* destination, u32 now);
