// The black box's two rings: console text in 80-byte slots, and the recent
// controller events with their text and time stamp.
#include "cli/uart.h"
#include "kernel/spinlock.h"
#include "kernel/vmk.h"
#include "monitor/black_box.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"

// Holds what the black box has yet to report, in two circular lists with a spinlock each. Console
// text is appended to one open slot, which is closed when it is full or its text ends in a line
// feed; only closed slots count as waiting. Events are formatted first and then stored under the
// lock, and an overflow mark takes the place of events that come when the ring is nearly full.
// Both rings need their init call first, and input that comes before it is dropped. When a ring is
// full the oldest entries stay and new ones are lost.
char bb_sob_buffer[BB_SOB_SLOTS * BB_SOB_SLOT_BYTES];
bb_sob_node bb_sob_data[BB_SOB_SLOTS];
// The oldest closed slot, where reading starts; bb_next_free_sob is the open slot being written.
// With nothing waiting the two are the same.
bb_sob_node* bb_sob_pointer;
bb_sob_node* bb_next_free_sob;
u32 bb_sobs_in_use;
u8 bb_sob_init;

bb_event_slot* bb_event_data;
bb_event_slot* bb_event_pointer;
bb_event_slot* next_free_bb_event;
u32 pending_bb_events;
// Set while the newest stored record is the overflow mark, so that a run of lost events leaves one
// mark and not many.
u8 last_bb_event_was_overflow;

DEFINE_SPINLOCK(bb_sob_lock);
DEFINE_SPINLOCK(bb_event_lock);

namespace {

constexpr const char* kFile = "monitor/bb_rings";

// Closes the current slot and opens the next one, cleared.
void close_slot(bb_sob_node*& node) {
  ++bb_sobs_in_use;
  node = node->next;
  node->fill = 0;
  // The reader takes text up to the first NUL, so old text left in the slot would show behind a
  // short new line.
  vmk_Memset(node->slot, 0, BB_SOB_SLOT_BYTES);
}

}  // namespace

void init_bb_sob_data(void) {
  spin_lock(&bb_sob_lock);
  vmk_Memset(bb_sob_buffer, 0, sizeof bb_sob_buffer);
  for (u32 i = 0; i < BB_SOB_SLOTS; ++i) {
    // The last slot links back to the first, so neither pointer needs a wrap test.
    bb_sob_data[i].next = &bb_sob_data[(i + 1) % BB_SOB_SLOTS];
    bb_sob_data[i].slot = bb_sob_buffer + BB_SOB_SLOT_BYTES * i;
    bb_sob_data[i].fill = 0;
  }
  bb_sob_pointer = bb_next_free_sob = &bb_sob_data[0];
  bb_sobs_in_use = 0;
  bb_sob_init = 1;
  spin_unlock(&bb_sob_lock);
}

void bb_sob_put_data(u32 length, const void* text) {
  if (!bb_sob_init || length == 0 || !text) return;
  const char* c = static_cast<const char*>(text);
  spin_lock(&bb_sob_lock);
  bb_sob_node* node = bb_next_free_sob;
  u32 fill = node->fill;
  char last = 0;
  // Characters that come while BB_SOB_MAX_WAITING slots wait are dropped.
  for (u32 i = 0; i < length && bb_sobs_in_use < BB_SOB_MAX_WAITING; ++i) {
    // A full slot is closed only when one more character arrives, so text that exactly fills it
    // stays open until then.
    if (fill >= BB_SOB_CLOSED) {
      node->fill = BB_SOB_CLOSED;
      close_slot(node);
      fill = 0;
    }
    node->slot[fill++] = c[i];
    last = c[i];
  }
  node->fill = fill;
  // Looks only at the last character stored: a line feed in the middle of the text closes nothing.
  if (last == '\n') {
    // If the limit forbids closing now, the slot is still marked full, and the next call that may
    // store closes it before writing.
    node->fill = BB_SOB_CLOSED;
    if (bb_sobs_in_use <= BB_SOB_MAX_WAITING - 1) close_slot(node);
  }
  bb_next_free_sob = node;
  spin_unlock(&bb_sob_lock);
}

namespace {
void event_text(char* out, u32 event_class, u32 subclass, u32 code, u64 d1, u64 d2, u32 d3, u32 e1, u32 e2);
// The overflow record's text, made once: it names no event of its own.
char overflow[BB_EVENT_TEXT_BYTES];
}  // namespace

void init_bb_event_data(void) {
  event_text(overflow, EVENT_CLASS_NOTIFIER, 1, 0, 0, 0, 0, 0, 0);
  // The ring is cleared and linked before the lock is taken; log_bb_event ignores events until
  // bb_event_data is set.
  auto* ring = static_cast<bb_event_slot*>(__mem_alloc(MEM_POOL_SHRAM, 1, BB_EVENT_SLOTS * sizeof(bb_event_slot)));
  if (!ring) lockup_at(__func__, kFile, 1, LU_MEMORY_ALLOC_FAILED, 0);
  vmk_Memset(ring, 0, BB_EVENT_SLOTS * sizeof(bb_event_slot));
  for (u32 i = 0; i < BB_EVENT_SLOTS; ++i) ring[i].link = &ring[(i + 1) % BB_EVENT_SLOTS];
  spin_lock(&bb_event_lock);
  bb_event_data = ring;
  bb_event_pointer = next_free_bb_event = ring;
  pending_bb_events = 0;
  last_bb_event_was_overflow = 0;
  spin_unlock(&bb_event_lock);
}

namespace {

// The event's text as the class formats it, cut so that its line feed,
// carriage return and NUL fit the slot's field.
void event_text(char* out, u32 event_class, u32 subclass, u32 code, u64 d1, u64 d2, u32 d3, u32 e1, u32 e2) {
  event_record r{};
  fill_detail(&r, event_class, subclass, code, d1, d2, d3, e1, e2, 0);
  u32 n = 0;
  while (n < BB_EVENT_TEXT_MAX && n < sizeof r.text && r.text[n]) {
    out[n] = r.text[n];
    ++n;
  }
  out[n++] = '\n';
  out[n++] = '\r';
  out[n] = 0;
}

bool duplicate_pending(u32 event_class, u32 subclass, u32 code, u16 detail1) {
  bb_event_slot* s = bb_event_pointer;
  // Needs bb_event_lock. Only the low 16 bits of the detail are compared: 0x10005 and 0x0005 count
  // as the same.
  for (u32 i = 0; i < pending_bb_events && s; ++i, s = s->link)
    if (s->event_class == event_class && s->subclass == subclass && s->code == code && s->detail1 == detail1)
      return true;
  return false;
}

void store(bb_event_slot* s, const char* stamp, const char* text, u32 event_class, u32 subclass, u32 code,
           u16 detail1) {
  // The link is saved across the clearing; without it the ring would be broken at this slot.
  bb_event_slot* link = s->link;
  vmk_Memset(s, 0, sizeof *s);
  s->link = link;
  vmk_Memcpy(s->timestamp, stamp, BB_EVENT_TIMESTAMP_BYTES);
  vmk_Memcpy(s->text, text, BB_EVENT_TEXT_BYTES);
  s->event_class = static_cast<u16>(event_class);
  s->subclass = static_cast<u16>(subclass);
  s->code = static_cast<u16>(code);
  s->detail1 = detail1;
}

}  // namespace

void log_bb_event(u32 event_class, u32 subclass, u32 code, u64 detail1, u64 detail2, u32 detail3, u32 extra1,
                  u32 extra2) {
  if (event_class == 0 && subclass == 0) return;
  if (!bb_event_data) return;
  // Text and time are made before the ring is locked: formatting may
  // read other records.
  char stamp[BB_EVENT_TIMESTAMP_BYTES] = {};
  generate_timestamp(stamp, sizeof stamp);
  char text[BB_EVENT_TEXT_BYTES] = {};
  event_text(text, event_class, subclass, code, detail1, detail2, detail3, extra1, extra2);
  const u16 key = static_cast<u16>(detail1);
  const bool unimportant = unimportant_event(event_class, subclass) != 0;

  spin_lock(&bb_event_lock);
  if (pending_bb_events < BB_EVENT_OVERFLOW_AT) {
    // An unimportant event is skipped while an equal one still waits; others are stored even when
    // repeated.
    if (!(unimportant && duplicate_pending(event_class, subclass, code, key)) && next_free_bb_event) {
      bb_event_slot* s = next_free_bb_event;
      store(s, stamp, text, event_class, subclass, code, key);
      ++pending_bb_events;
      last_bb_event_was_overflow = 0;
      next_free_bb_event = s->link;
    }
  } else if (next_free_bb_event && !last_bb_event_was_overflow) {
    // The mark closes the ring: the count is set to all slots and the free pointer to null.
    // Storing starts again once drain_events has freed a slot and brought the count below
    // BB_EVENT_OVERFLOW_AT.
    store(next_free_bb_event, stamp, overflow, EVENT_CLASS_NOTIFIER, 1, 0, 0);
    pending_bb_events = BB_EVENT_SLOTS;
    next_free_bb_event = nullptr;
    last_bb_event_was_overflow = 1;
  }
  spin_unlock(&bb_event_lock);
}
