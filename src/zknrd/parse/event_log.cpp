// The controller event log: the host ring, the log saved in the
// configuration image, the event word of the CISS configuration table, and
// the controller commands NOTIFY ON EVENT and CANCEL EVENT NOTIFY.
#include "parse/event_log.h"

#include "cli/uart.h"
#include "core/host_copy.h"
#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "monitor/bb_event.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/rtc.h"
#include "ris/event_section.h"
#include "tasks/complete_task.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

event_slot* event_ring;
event_slot* event_pointer;
event_slot* next_free_event;
u32 pending_events;
u32 total_events_logged;
u8 last_event_was_overflow;
logical_request* event_notify_request;
u8 event_buffer_busy;
alignas(8) u8 external_event_buffer[EVENT_REPLY_SIZE];
u32 async_event_timeout;
u8 init_event_notifier_done;
u16 ris_host_event_ptr;
u16 ris_host_events_unread;
event_host_copy_fn event_host_copy = MEM_SGHostCopy;

namespace {

constexpr const char* kEventFile = "parse/event";
constexpr u32 kNotInitialisedLine = 2036;
constexpr u32 kSaveInterval = 360000;  // ticks: an hour
constexpr u32 kConsoleTextMax = 79;
constexpr u32 kConsoleReader = 0;      // the event notifier's reader of the console log

// The reply to a synchronous read of the saved log (only the PARSE task
// runs controller commands, one at a time).
alignas(8) u8 saved_event_reply[EVENT_REPLY_SIZE];
// Console text answering a request (bit 15).
char console_text[kConsoleTextMax + 1];

// Takes the global lock unless this thread holds it; says whether it took it.
bool take_lock() {
  if (!OS_interrupt_status_get()) return false;
  OS_int_global_disable();
  return true;
}
void give_lock(bool taken) {
  if (taken) OS_int_global_enable();
}

u32 seconds_since_start() { return OS_time_get() / OS_TICKS_PER_SECOND; }

// An unimportant event is kept once while an equal one is pending.
bool equal_event_pending(u32 event_class, u32 subclass, u32 detail, u16 p1) {
  event_slot* s = event_pointer;
  for (u32 i = 0; i < pending_events && s; ++i, s = s->link) {
    const event_record& r = s->record;
    if (r.event_class == event_class && r.subclass == subclass && r.detail == detail && s->p1_key == p1)
      return true;
  }
  return false;
}

void stamp(event_record* r) {
  r->date = rtc_ymd;
  r->time_of_day = rtc_hms;
}

// Caller holds the global lock. True when the event itself was stored
// (and counted).
bool store_in_ring(u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5) {
  event_slot* s = next_free_event;
  if (!s) return false;  // full: the overflow record waits for the host
  event_record* r = &s->record;
  vmk_Memset(r, 0, sizeof *r);
  s->p1_key = 0;
  r->time = seconds_since_start();

  if (pending_events > EVENT_RING_OVERFLOW_AT) {
    if (last_event_was_overflow) return false;
    r->event_class = EVENT_CLASS_NOTIFIER;
    r->subclass = 1;
    r->detail = 0;
    stamp(r);
    fill_detail(r, EVENT_CLASS_NOTIFIER, 1, 0, 0, 0, 0, 0, 0, 0);
    ++pending_events;
    next_free_event = nullptr;
    last_event_was_overflow = 1;
    return false;
  }
  if (unimportant_event(event_class, subclass) &&
      equal_event_pending(event_class, subclass, detail, static_cast<u16>(p1)))
    return false;

  ++pending_events;
  ++total_events_logged;
  r->event_class = static_cast<u16>(event_class);
  r->subclass = static_cast<u16>(subclass);
  r->detail = static_cast<u16>(detail);
  r->sequence = total_events_logged;
  s->p1_key = static_cast<u16>(p1);
  stamp(r);
  fill_detail(r, event_class, subclass, detail, p1, p2, p3, p4, p5, 0);
  next_free_event = s->link;
  last_event_was_overflow = 0;
  return true;
}

// Caller holds the global lock.
void store_in_saved_log(u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5) {
  ris_event_log* log = ris_event_section();
  if (!log) return;
  u16 next = static_cast<u16>(log->next_index % RIS_EVENT_LOG_ENTRIES);
  ris_event_entry& e = log->entries[next];
  e.event_class = static_cast<u16>(event_class);
  e.subclass = static_cast<u16>(subclass);
  e.detail = static_cast<u16>(detail);
  e.zero = 0;
  // Only 32 bits of each parameter are kept; a pointer among them is never
  // followed again (fill_detail's from_saved_log).
  e.p1 = static_cast<u32>(p1);
  e.p2 = static_cast<u32>(p2);
  e.p3 = p3;
  e.p4 = p4;
  e.p5 = p5;
  e.date = rtc_ymd;
  e.time_of_day = rtc_hms;
  e.seconds = seconds_since_start();
  e.sequence = total_events_logged;
  log->next_index = static_cast<u16>((next + 1) % RIS_EVENT_LOG_ENTRIES);
  // A count read from the drives beyond the log's size is taken as a full log.
  log->count = log->count < RIS_EVENT_LOG_ENTRIES ? static_cast<u16>(log->count + 1)
                                                  : static_cast<u16>(RIS_EVENT_LOG_ENTRIES);
  // The host's read position stays on the oldest entry it has not read: a
  // full log overwrites that entry, and the position moves on with it.
  if (ris_host_events_unread >= RIS_EVENT_LOG_ENTRIES)
    ris_host_event_ptr = log->next_index;
  else
    ++ris_host_events_unread;
  if (OS_time_get() - last_save_ris_time > kSaveInterval) save_ris_needed = 1;
}

// Answers the outstanding request. While it waited it was out of the count
// of submitted logical I/O; its answer counts it completed, so it is counted
// back in first and the two counts stay balanced.
void answer_notify_request(logical_request* request) {
  OS_AtomicDwordIncrement(&IoPathVars.logical_io_submitted);
  logical_request_complete(request);
}

// Caller holds the global lock.
void discard_pending_events() {
  if (!pending_events) return;
  if (next_free_event)
    event_pointer = next_free_event;
  else
    next_free_event = event_pointer;
  pending_events = 0;
  last_event_was_overflow = 0;
}

// Sends a reply buffer to the request; a copy that failed fails the request.
void send_reply(logical_request* request, u8* buffer) {
  u32 error = event_host_copy(request, reinterpret_cast<uintptr_t>(buffer), EVENT_REPLY_SIZE, 0, EVENT_COPY_TO_HOST,
                              nullptr);
  if (error) request->Status = LSTATUS_FAILED;
}

// The synchronous read of the saved log.
void read_saved_log(logical_request* request, u32 options) {
  auto* r = reinterpret_cast<event_record*>(saved_event_reply);
  vmk_Memset(saved_event_reply, 0, sizeof saved_event_reply);
  {
    OS_global_lock_guard lock;
    ris_event_log* log = ris_event_section();
    if (options & NOTIFY_READ_SAVED_OLDEST) get_oldest_event();
    if (log && ris_host_events_unread) {
      u32 at = ris_host_event_ptr % RIS_EVENT_LOG_ENTRIES;
      const ris_event_entry& e = log->entries[at];
      r->time = e.seconds;
      r->event_class = e.event_class;
      r->subclass = e.subclass;
      r->detail = e.detail;
      r->sequence = e.sequence;
      r->date = e.date;
      r->time_of_day = e.time_of_day;
      fill_detail(r, e.event_class, e.subclass, e.detail, e.p1, e.p2, e.p3, e.p4, e.p5, 1);
      ris_host_event_ptr = static_cast<u16>((at + 1) % RIS_EVENT_LOG_ENTRIES);
      --ris_host_events_unread;
    } else {
      fill_detail(r, EVENT_CLASS_NOTIFIER, 0, 0, 0, 0, 0, 0, 0, 1);
    }
  }
  send_reply(request, saved_event_reply);
}

}  // namespace

void init_event_notifier(void) {
  auto* ring = static_cast<event_slot*>(__mem_alloc(MEM_POOL_SHRAM, 1, EVENT_RING_BYTES));
  if (!ring) lockup_at(__func__, kEventFile, 140, LU_MEMORY_ALLOC_FAILED, 0);
  vmk_Memset(ring, 0, EVENT_RING_BYTES);
  for (u32 i = 0; i < EVENT_RING_SLOTS; ++i) ring[i].link = &ring[(i + 1) % EVENT_RING_SLOTS];
  {
    OS_global_lock_guard lock;
    event_ring = ring;
    event_pointer = next_free_event = ring;
    pending_events = 0;
    total_events_logged = 0;
    last_event_was_overflow = 0;
    event_notify_request = nullptr;
    event_buffer_busy = 0;
    async_event_timeout = 0;
  }
  init_bb_event_data();
  get_oldest_event();
  init_event_notifier_done = 1;
}

void log_event(u32 event_class, u32 subclass, u32 detail, u64 p1, u64 p2, u32 p3, u32 p4, u32 p5) {
  bool taken = take_lock();
  if (!init_event_notifier_done)
    assert_failed_at("init_event_notifier_done", "log_event", kEventFile, kNotInitialisedLine);
  // Bit 15 is a flag, not part of the class.
  u32 cls = event_class & EVENT_CLASS_MASK;
  bool save = !(event_class & EVENT_DO_NOT_SAVE);

  if (save) log_bb_event(cls, subclass, detail, p1, p2, p3, p4, p5);
  const bool in_ring = store_in_ring(cls, subclass, detail, p1, p2, p3, p4, p5);
  if (save && cls != EVENT_CLASS_NOTIFIER && !unimportant_event(cls, subclass)) {
    // An event the full ring could not take is still saved, and counted,
    // so that each saved entry carries a sequence number of its own.
    if (!in_ring) ++total_events_logged;
    store_in_saved_log(cls, subclass, detail, p1, p2, p3, p4, p5);
  }
  // The event word has a bit for classes 0-31 only.
  if (cls < 32 && HAL_cfg_table) HAL_cfg_table->EventWord |= 1u << cls;

  event_to_host();
  give_lock(taken);
}

u32 event_to_host(void) {
  if (current_task_id() >= num_tasks) return 1;
  bool held = !OS_interrupt_status_get();
  if (!held) OS_int_global_disable();
  logical_request* request = event_notify_request;
  if (!request || event_buffer_busy || !pending_events) {
    if (!held) OS_int_global_enable();
    return 1;
  }
  event_slot* s = event_pointer;
  if (!next_free_event) next_free_event = s;  // the ring was full
  event_pointer = s->link;
  event_notify_request = nullptr;
  async_event_timeout = 0;
  event_buffer_busy = 1;
  --pending_events;
  // The slot is free from here on: the record leaves it before the lock does.
  vmk_Memcpy(external_event_buffer, &s->record, sizeof s->record);
  vmk_Memset(external_event_buffer + sizeof s->record, 0, EVENT_REPLY_SIZE - sizeof s->record);
  OS_int_global_enable();

  send_reply(request, external_event_buffer);
  __atomic_store_n(&event_buffer_busy, 0, __ATOMIC_RELEASE);
  answer_notify_request(request);

  // A caller that held the lock gets it back.
  if (held) OS_int_global_disable();
  return 0;
}

void check_for_event_to_host(void) {
  if (__atomic_load_n(&pending_events, __ATOMIC_RELAXED) && __atomic_load_n(&event_notify_request, __ATOMIC_RELAXED))
    event_to_host();
}

void async_event_timeout_elapsed(u32 ticks) {
  bool taken = take_lock();
  if (async_event_timeout) {
    if (ticks >= async_event_timeout) {
      async_event_timeout = 0;
      log_event(EVENT_CLASS_NOTIFIER, 0, 2, 0, 0, 0, 0, 0);
    } else {
      async_event_timeout -= ticks;
    }
  }
  give_lock(taken);
}

void get_oldest_event(void) {
  OS_global_lock_guard lock;
  ris_event_log* log = ris_event_section();
  if (!log) {
    ris_host_event_ptr = 0;
    ris_host_events_unread = 0;
    return;
  }
  u16 count = log->count > RIS_EVENT_LOG_ENTRIES ? static_cast<u16>(RIS_EVENT_LOG_ENTRIES) : log->count;
  ris_host_event_ptr = count >= RIS_EVENT_LOG_ENTRIES ? static_cast<u16>(log->next_index % RIS_EVENT_LOG_ENTRIES) : 0;
  ris_host_events_unread = count;
}

u32 bmic_notify_on_event(logical_request* request) {
  u32 options = static_cast<u32>(request->block);
  if (options & (NOTIFY_READ_SAVED | NOTIFY_READ_SAVED_OLDEST)) {
    read_saved_log(request, options);
    return 1;
  }

  bool taken = take_lock();
  if (event_notify_request || event_buffer_busy) {
    request->Status = LSTATUS_FAILED;
    give_lock(taken);
    return 1;
  }
  event_notify_request = request;
  if (listbuff* command = host_command_of(request)) command->event_wait = 1;
  OS_AtomicDwordDecrement(&IoPathVars.logical_io_submitted);
  async_event_timeout = 0;

  // From here the request may be answered (and freed) by any step; each
  // step looks whether it is still the outstanding one.
  if ((options & NOTIFY_CONSOLE_TEXT) && !pending_events && sob_data_available(kConsoleReader)) {
    u32 n = sob_consume_message(kConsoleReader, console_text, kConsoleTextMax);
    console_text[n] = 0;
    if (n) log_event(EVENT_DO_NOT_SAVE | EVENT_CLASS_FREE_TEXT, 0, 0, reinterpret_cast<uintptr_t>(console_text), n, 0,
                     0, 0);
  }
  if (event_notify_request == request && (options & NOTIFY_DISCARD_PENDING)) discard_pending_events();
  if (event_notify_request == request && event_to_host() != 0 && event_notify_request == request) {
    if (options & NOTIFY_ANSWER_AT_ONCE)
      log_event(EVENT_CLASS_NOTIFIER, 0, 0, 0, 0, 0, 0, 0);
    else
      async_event_timeout = (options >> NOTIFY_TIME_LIMIT_SHIFT) * OS_TICKS_PER_SECOND;
  }
  give_lock(taken);
  return 0;
}

u32 bmic_cancel_event_notify(logical_request* request) {
  bool taken = take_lock();
  if (!event_notify_request) {
    request->Status = LSTATUS_FAILED;
  } else if (event_to_host() != 0 && event_notify_request) {
    log_event(EVENT_CLASS_NOTIFIER, 0, 1, 0, 0, 0, 0, 0);
  }
  give_lock(taken);
  return 1;
}
