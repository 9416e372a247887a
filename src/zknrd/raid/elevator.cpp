// The per-drive queues and the two-sweep elevator: the order in which a
// drive's held requests are served, and queueing with or without sending.
#include "cache/engine_services.h"
#include "core/drive_params.h"
#include "os/os.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"

pdd_record pdd[PDD_DRIVES];

namespace {

// request_type bit 28 (a command addressed to a physical drive) puts a
// request on the internal queue and keeps arrival order in the elevator.
constexpr u32 RT_INTERNAL_QUEUE = RT_PHYSICAL;
constexpr u8 kRebuildPriorityInternal = 63;

pdd_record* queues_of(const physical_request* r) {
  return r->actual_drive < PDD_DRIVES ? &pdd[r->actual_drive] : nullptr;
}

// A request for a drive number that has no queues ends at once, failed,
// rather than being dropped.
void no_such_drive(physical_request* r) {
  r->driver_status = 4;
  r->iop_error = 0xFF;
  physical_request_complete(r);
}

void push_front(physical_request** head, physical_request** tail, physical_request* r) {
  r->elevator_down = *head;
  *head = r;
  if (!*tail) *tail = r;
}

void push_back(physical_request** head, physical_request** tail, physical_request* r) {
  r->elevator_down = nullptr;
  if (*tail)
    (*tail)->elevator_down = r;
  else
    *head = r;
  *tail = r;
}

physical_request* pop_front(physical_request** head, physical_request** tail) {
  physical_request* r = *head;
  if (!r) return nullptr;
  *head = r->elevator_down;
  if (!*head) *tail = nullptr;
  r->elevator_down = nullptr;
  return r;
}

bool fifo_drive(const physical_request* r) {
  if (IoPathVars.disable_elevator) return true;
  if (drive_params && r->actual_drive < MAX_DRIVES && drive_params[r->actual_drive].rpm == DRIVE_RPM_NON_ROTATING)
    return true;
  return r->logical && (r->logical->request_type & RT_INTERNAL_QUEUE);
}

// Inserts after `walker`, keeping the tail.
void insert_after(pdd_record* q, physical_request* walker, physical_request* r) {
  r->elevator_down = walker->elevator_down;
  walker->elevator_down = r;
  if (q->elev_q_tail == walker) q->elev_q_tail = r;
}

// Walks from `from` while the next request exists, the walker is not
// `stop`, and the key is at least the next request's block: equal keys
// keep arrival order.
physical_request* sweep_position(physical_request* from, const physical_request* stop, u64 key) {
  physical_request* w = from;
  while (w->elevator_down && w != stop && key >= w->elevator_down->block) w = w->elevator_down;
  return w;
}

// Puts a request that the adapter refused back at the front of its queue.
void put_back(pdd_record* q, physical_request* r) {
  if (internal_queue_request(r))
    push_front(&q->int_q_head, &q->int_q_tail, r);
  else if (low_priority_request(r))
    push_front(&q->lowP_q_head, &q->lowP_q_tail, r);
  else if (!q->re_q)
    q->re_q = r;
  else
    do_elevator(r);
  ++q->queued;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request classes

bool internal_queue_request(const physical_request* r) {
  const logical_request* l = r->logical;
  if (!l) return false;
  if (l->request_type & RT_INTERNAL_QUEUE) return true;
  if ((l->request_type & RT_REBUILD) && controller_rebuild_priority() > kRebuildPriorityInternal) return true;
  return (r->originator_code == ORIG_INTERNAL_COMMAND || r->originator_code == ORIG_PASS_THROUGH) && l->wake_id <= 1;
}

bool low_priority_request(const physical_request* r) {
  return !internal_queue_request(r) && r->logical && (r->logical->request_type & RT_LOW_PRIORITY_MASK) == RT_FLUSH;
}

void remove_from_low_priority_queue(u32 drive, physical_request* r, physical_request* previous) {
  pdd_record& q = pdd[drive];
  if (previous)
    previous->elevator_down = r->elevator_down;
  else
    q.lowP_q_head = r->elevator_down;
  if (q.lowP_q_tail == r) q.lowP_q_tail = previous;
  r->elevator_down = nullptr;
}

// ---------------------------------------------------------------------------
// The elevator

void elevator_init(void) { IoPathVars.elevator_setting = ELEVATOR_SWEEP_LIMIT; }

void do_elevator(physical_request* r) {
  OS_global_lock_guard g;
  pdd_record* q = queues_of(r);
  if (!q) {
    no_such_drive(r);
    return;
  }
  u32 limit = IoPathVars.elevator_setting;
  physical_request* head = q->elev_q_head;
  if (!head) {
    r->elevator_down = nullptr;
    q->elev_q_head = q->elev_q_tail = q->sweep_end = r;
    q->current_sweep_count = q->next_sweep_count = 0;
    return;
  }
  if (fifo_drive(r)) {
    push_back(&q->elev_q_head, &q->elev_q_tail, r);
    q->sweep_end = r;
    return;
  }
  u64 key = r->block;
  if (key >= head->block && q->current_sweep_count <= limit) {
    ++q->current_sweep_count;
    physical_request* w = sweep_position(head, q->sweep_end, key);
    bool was_end = w == q->sweep_end;
    insert_after(q, w, r);
    if (was_end) q->sweep_end = r;
    return;
  }
  if (q->next_sweep_count <= limit) {
    ++q->next_sweep_count;
    insert_after(q, sweep_position(q->sweep_end, q->elev_q_tail, key), r);
    return;
  }
  push_back(&q->spill_q_head, &q->spill_q_tail, r);
}

physical_request* elevator_dequeue(u32 drive) {
  OS_global_lock_guard g;
  if (drive >= PDD_DRIVES) return nullptr;
  pdd_record* q = &pdd[drive];
  physical_request* r = pop_front(&q->int_q_head, &q->int_q_tail);
  if (!r && q->re_q) {
    r = q->re_q;
    q->re_q = nullptr;
  }
  if (!r && q->elev_q_head) {
    bool sweep_done = q->elev_q_head == q->sweep_end;
    r = pop_front(&q->elev_q_head, &q->elev_q_tail);
    if (sweep_done) {
      q->current_sweep_count = q->next_sweep_count;
      q->next_sweep_count = 0;
      q->sweep_end = q->elev_q_tail;
      while (q->spill_q_head && q->next_sweep_count <= IoPathVars.elevator_setting)
        do_elevator(pop_front(&q->spill_q_head, &q->spill_q_tail));
    }
    if (!q->elev_q_head) q->sweep_end = nullptr;
    if ((cache_flags() & CACHE_FLAG_DRAIN_LOW_PRIORITY) && q->lowP_q_head)
      do_elevator(pop_front(&q->lowP_q_head, &q->lowP_q_tail));
  }
  if (!r) r = pop_front(&q->lowP_q_head, &q->lowP_q_tail);
  if (r) --q->queued;
  return r;
}

u32 elevator_queue_depth(const physical_request* head) {
  u32 n = 0;
  for (const physical_request* r = head; r && n < ELEVATOR_DEPTH_LIMIT; r = r->elevator_down) ++n;
  return n;
}

void elevator_queue(physical_request* r, u32 at_head) {
  OS_global_lock_guard g;
  pdd_record* q = queues_of(r);
  if (!q) {
    no_such_drive(r);
    return;
  }
  r->elevator_down = nullptr;
  if (internal_queue_request(r)) {
    if (at_head) {
      push_front(&q->int_q_head, &q->int_q_tail, r);
    } else {
      if (r->logical && r->logical->wake_id == 0 && queue_drive_request(r) == QDR_SENT) return;
      push_back(&q->int_q_head, &q->int_q_tail, r);
    }
  } else if (low_priority_request(r)) {
    if (at_head)
      push_front(&q->lowP_q_head, &q->lowP_q_tail, r);
    else
      push_back(&q->lowP_q_head, &q->lowP_q_tail, r);
  } else if (at_head && !q->re_q) {
    q->re_q = r;
  } else {
    do_elevator(r);
  }
  ++q->queued;
}

void queue_elevator_request(physical_request* r) {
  OS_global_lock_guard g;
  pdd_record* q = queues_of(r);
  if (!q) {
    no_such_drive(r);
    return;
  }
  // A command the drive's adapter cannot send (its controller has not come
  // back from a reset) ends now, unsent, rather than wait behind requests
  // the adapter holds for it (a host's, an expand's).
  if (unreachable_gives_up(r) && queue_drive_request(r) == QDR_SENT) return;
  u32 drive = r->actual_drive;
  u16 limit = drive_params ? drive_params[drive].qdepth_limit : 0;
  if (limit && __atomic_load_n(&q->outstanding, __ATOMIC_RELAXED) >= limit) {
    elevator_queue(r, 0);
    return;
  }
  if (q->queued) {
    elevator_queue(r, 0);
    r = elevator_dequeue(drive);
    if (!r) return;
  }
  if (queue_drive_request(r) == QDR_SENT) return;
  put_back(q, r);
}
