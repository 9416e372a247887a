// The black-box section of the sampling command's reply: after load the two
// dictionaries, then a saved lockup and the four static sections once
// each; from then on events, periodic samples or console text, at most
// 4096 bytes of records a call.
#include "bmic/wellness_commands.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "monitor/black_box.h"
#include "os/os.h"
#include "bmic/bmic_handler.h"

// Builds the black-box part of a reply, one kind of content a call: fill_bb_data returns as soon
// as one stage has put records into the space. The stages run in a fixed order, and the three
// cursors here, kept between calls, tell where the last reply stopped. Descriptors and static
// sections each run to their end before the next stage begins; events, samples and console text
// are chosen afresh in each later call. The record builders write at the address they are given
// and return the bytes used, from which the section's length is made.
u8 bb_next_cvfw_descriptor;
u8 bb_next_data_collection_descriptor;
u8 bb_next_static;

namespace {

constexpr u32 kLabelBytes = BB_DESCRIPTOR_BYTES - 8;
constexpr u32 kStaticSections = 4;
constexpr u8 kItemConsole = 0x67;
// A console slot's text and its NUL: the record takes no more slots once
// this many of its data bytes or fewer are left.
constexpr u32 kConsoleSlotRoom = 80;

void put_label(u8* record, const char* label) {
  // Relies on the space cleared by fill_bb_data: a shorter label leaves zeros behind it, and one
  // that fills the field has no NUL.
  for (u32 i = 0; i < kLabelBytes && label[i]; ++i) record[8 + i] = static_cast<u8>(label[i]);
}

u32 item_descriptors(u8* at, u32 space) {
  u32 used = 0;
  // Only whole descriptors go out. The cursor outlives the call, so rows that do not fit open the
  // next reply.
  while (bb_next_cvfw_descriptor < BB_CVFW_ROWS && space - used >= BB_DESCRIPTOR_BYTES) {
    const bb_cvfw_desc& row = CVFW_DescRecord[bb_next_cvfw_descriptor++];
    u8* r = at + used;
    r[0] = BB_TYPE_DESCRIPTOR;
    r[1] = BB_TABLE_ITEMS;
    r[2] = row.item;
    r[3] = 0;
    r[4] = row.kind;
    r[5] = row.width;
    r[6] = row.multiplicity;
    r[7] = bb_pci_slot();
    put_label(r, row.label);
    used += BB_DESCRIPTOR_BYTES;
  }
  return used;
}

u32 group_descriptors(u8* at, u32 space) {
  u32 used = 0;
  while (bb_next_data_collection_descriptor < BB_GROUP_ROWS && space - used >= BB_DESCRIPTOR_BYTES) {
    const bb_group_desc& row = CV_Data_Collection_DescRecord[bb_next_data_collection_descriptor++];
    u8* r = at + used;
    r[0] = row.type;
    r[1] = BB_TABLE_GROUPS;
    r[2] = row.group;
    r[3] = row.member;
    r[4] = row.kind;
    r[5] = row.width;
    r[6] = row.multiplicity;
    r[7] = bb_pci_slot();
    put_label(r, row.label);
    used += BB_DESCRIPTOR_BYTES;
  }
  return used;
}

u32 text_length(const char* text, u32 max) {
  u32 n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

// Pending events from the oldest, each whose record fits whole; events no
// item stands for are dropped. Caller holds the global lock.
u32 drain_events(u8* at, bool* had_events) {
  u32 used = 0;
  spin_lock(&bb_event_lock);
  *had_events = pending_bb_events != 0;
  while (pending_bb_events && bb_event_pointer) {
    bb_event_slot* s = bb_event_pointer;
    u8 item = bb_event_item(s->event_class, s->subclass, s->code);
    if (item) {
      u32 stamp = text_length(s->timestamp, BB_EVENT_TIMESTAMP_BYTES - 1);
      u32 text = text_length(s->text, BB_EVENT_TEXT_BYTES - 1);
      u32 length = stamp + text + 1;
      // The event stays at the head of the ring, and the next call starts with it.
      if (BB_HEADER_BYTES + length > BB_SPACE - used) break;
      u8* r = at + used;
      bb_put_header(r, BB_TYPE_PERIODIC, BB_TABLE_ITEMS, item, 0, length);
      vmk_Memcpy(r + BB_HEADER_BYTES, s->timestamp, stamp);
      vmk_Memcpy(r + BB_HEADER_BYTES + stamp, s->text, text);
      r[BB_HEADER_BYTES + stamp + text] = 0;
      used += BB_HEADER_BYTES + length;
    }
    // An overflow leaves the ring without a free slot, so the first slot released here becomes the
    // free one. Otherwise the free pointer already stands behind the newest event and must not
    // move.
    if (!next_free_bb_event) next_free_bb_event = s;
    bb_event_pointer = s->link;
    --pending_bb_events;
  }
  spin_unlock(&bb_event_lock);
  return used;
}

// One record of the closed console slots, oldest first.
u32 drain_console(u8* at) {
  spin_lock(&bb_sob_lock);
  if (!bb_sobs_in_use) {
    spin_unlock(&bb_sob_lock);
    return 0;
  }
  u32 length = 0;
  u8* data = at + BB_HEADER_BYTES;
  // Each slot's text keeps a NUL of its own: 10 characters take 11 bytes. Slots left over stay
  // counted and go out in a later call.
  while (bb_sobs_in_use && BB_DATA_MAX - length > kConsoleSlotRoom) {
    bb_sob_node* node = bb_sob_pointer;
    u32 n = text_length(node->slot, BB_SOB_CLOSED);
    vmk_Memcpy(data + length, node->slot, n);
    data[length + n] = 0;
    length += n + 1;
    node->fill = 0;
    bb_sob_pointer = node->next;
    --bb_sobs_in_use;
  }
  spin_unlock(&bb_sob_lock);
  bb_put_header(at, BB_TYPE_PERIODIC, BB_TABLE_ITEMS, kItemConsole, 0, length);
  return BB_HEADER_BYTES + length;
}

u32 static_section(u8* at, u32 space, bool* finished) {
  switch (bb_next_static) {
    case 0:
      return fill_controller_info(at, space, finished);
    case 1:
      return fill_logical_drive_info(at, space, finished);
    case 2:
      return fill_physical_drive_info(at, space, finished);
    case 3:
      return fill_enclosure_info(at, space, finished);
    default:
      return 0;
  }
}

}  // namespace

u8 bb_pci_slot(void) { return host_pci_slot; }

void bb_put_header(u8* record, u8 type, u8 table, u8 item, u8 part, u32 length) {
  record[0] = type;
  record[1] = table;
  record[2] = item;
  record[3] = bb_pci_slot();
  record[4] = part;
  record[5] = record[6] = record[7] = 0;
  // The length counts the data only, not the header before it.
  put_le16(record + 8, static_cast<u16>(length));
}

void fill_bb_data(u8* section, u8* buffer_start, u32 buffer_size, u32 control) {
  // The length includes its own four bytes, so 4 means an empty section; a return without records
  // leaves this value.
  put_le32(section, 4);
  u8* data = section + 4;
  u8* end = buffer_start + buffer_size;
  // A section starting past the buffer's end gets no space; the plain difference would wrap to a
  // huge number.
  u32 left = data <= end ? static_cast<u32>(end - data) : 0;
  u32 space = left < BB_SPACE ? left : BB_SPACE;
  // Builders leave unused label bytes and missing values unwritten and count on these zeros.
  vmk_Memset(data, 0, space);
  u32 now = OS_time_get();
  // Without this bit the cursors stay put, so none of the one-time records are used up.
  if (!(control & BB_CONTROL_BLACK_BOX)) return;

  if (bb_next_cvfw_descriptor < BB_CVFW_ROWS) {
    if (space < BB_DESCRIPTOR_BYTES) {
      UART_Print("Not returning cvfw descriptor records\n");
      return;
    }
    put_le32(section, 4 + item_descriptors(data, space));
    return;
  }
  if (bb_next_data_collection_descriptor < BB_GROUP_ROWS) {
    if (space < BB_DESCRIPTOR_BYTES) {
      UART_Print("Not returning hdinfor descriptor records\n");
      return;
    }
    put_le32(section, 4 + group_descriptors(data, space));
    return;
  }
  if (space < BB_SPACE) {
    UART_Print("Not enough bytes_available for bb_config_data_buffer\n");
    return;  // the events and samples need the whole space
  }

  // Yields a record once at most, since fill_lockup_info marks the lockup as processed; from then
  // on it returns 0 and the static sections get their turn.
  if (u32 n = fill_lockup_info(data, space)) {
    put_le32(section, 4 + n);
    return;
  }
  if (bb_next_static < kStaticSections) {
    bool finished = false;
    u32 n = static_section(data, space, &finished);
    // An unfinished section keeps its number, and its own saved state lets the next call continue
    // it.
    if (finished) ++bb_next_static;
    if (n) {
      put_le32(section, 4 + n);
      return;
    }
  } else if (bb_next_static > kStaticSections) {
    UART_Print("fill_bb_data: bb_next_static = %u is out of range!!!\n", bb_next_static);
  }

  u32 used;
  {
    // drain_events needs this lock held; the rings' own locks are taken inside it.
    OS_global_lock_guard lock;
    bool had_events = false;
    used = drain_events(data, &had_events);
    // Samples wait if events were pending at the start, even when all of them were dropped and
    // used is 0. Console text comes last, when no sample gave a record.
    if (!had_events) {
      used = fill_periodic_data(data, now);
      if (!used) used = drain_console(data);
    }
  }
  put_le32(section, 4 + used);
}
