// Stripe locks, the stripe-wait lists and the priority raising of flush work
// that host requests wait behind.
#include "raid/stripe_lock.h"

#include "core/ldd.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/schedule.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tasks/request_type.h"

// Decides which physical requests may work on a range of a unit's blocks and which must wait.
// schedule_drive_request asks stripe_locked and stripe_waiting first, then either parks the
// request through queue_stripe_wait or takes its lock and routes it. The last unlock_stripe of a
// lock returns the record to the pool before it calls dequeue_stripe_wait, which locks and routes
// the waiters that are now free. Locks are hashed by unit and row, so taking, looking up and
// releasing one must all use the same blocks_per_row. The pool, the hash, the wait lists and the
// counters are shared state, changed under the global lock.
stripe_lock locks[STRIPE_LOCKS];
stripe_lock* free_lock_list;
stripe_lock* st_lock_hash_table[STRIPE_LOCK_UNITS][STRIPE_LOCK_HASH_ENTRIES];
u32 locked_stripes;
u32 locked_stripe_waiting;
u32 stripe_lock_fairness_counter1;
u32 stripe_lock_fairness_counter2;
u32 prioritized_lp_reqs_lock_wait;
u32 prioritized_lp_reqs_cache_retry;
u32 stripe_lock_structures = STRIPE_LOCKS;
u64 LogicalDriveReqDeQMap;

namespace {

constexpr const char* kStripeLockFile = "core/stripe_lock";
// More row pieces than buckets: every bucket is looked at once.
constexpr u64 kRowPiecesWorthWalking = STRIPE_LOCK_ROW_BUCKETS;

// Without a unit record the row size is 0, which sends every range to the cross-row bucket.
u32 row_blocks(const logical_data* unit) { return unit ? unit->blocks_per_row : 0; }

// Where a lock of this range lives: the cross-row bucket when the range
// crosses a row boundary (or the unit has no rows), else its row's bucket.
u32 bucket_of(u64 start, u32 length, u32 rows) {
  // With 128 blocks per row, start 1000 lies at offset 104 of row 7: a length of 24 ends exactly
  // at the row's end and goes to bucket 7, while 25 crosses into row 8 and goes to the cross-row
  // bucket.
  if (rows == 0 || start % rows + length > rows) return STRIPE_LOCK_CROSS_ROW;
  // Rows 256 apart share a bucket, so a hit in a bucket proves nothing until the ranges themselves
  // are compared.
  return static_cast<u32>(start / rows % STRIPE_LOCK_ROW_BUCKETS);
}

stripe_lock** head_of(u8 unit, u32 bucket) { return &st_lock_hash_table[unit % STRIPE_LOCK_UNITS][bucket]; }
stripe_lock** tail_of(u8 unit, u32 bucket) {
  return &st_lock_hash_table[unit % STRIPE_LOCK_UNITS][STRIPE_LOCK_BUCKETS + bucket];
}

stripe_lock* first_overlap(u8 unit, u32 bucket, u64 start, u32 length) {
  for (stripe_lock* l = *head_of(unit, bucket); l; l = l->next)
    if (stripe_ranges_overlap(start, length, l->start, l->length)) return l;
  return nullptr;
}

// The record of the bucket that begins at start, and its predecessor.
stripe_lock* find_start(u8 unit, u32 bucket, u64 start, stripe_lock** previous) {
  *previous = nullptr;
  // *previous moves on only when a record does not match, so on a hit it is the predecessor, or
  // null when the match is the bucket's head. unlock_stripe relies on this to unlink the record.
  for (stripe_lock* l = *head_of(unit, bucket); l; *previous = l, l = l->next)
    if (l->start == start) return l;
  return nullptr;
}

void append_to_wait_list(physical_request* request, u8 unit) {
  ldd_record& u = ldd[unit % LDD_UNITS];
  request->next_stripe = nullptr;
  if (u.stripe_wait_tail)
    u.stripe_wait_tail->next_stripe = request;
  else
    u.stripe_wait_head = request;
  u.stripe_wait_tail = request;
  ++locked_stripe_waiting;
}

bool low_priority_not_prioritized(const logical_request* l) {
  return l && (l->request_type & RT_LOW_PRIORITY_MASK) == RT_FLUSH;
}

// Moves every request of the drive's low-priority queue that `select`
// accepts into its elevator; returns how many moved.
template <typename Select>
u32 move_low_priority(u32 drive, Select select) {
  u32 moved = 0;
  physical_request* previous = nullptr;
  for (physical_request* r = pdd[drive].lowP_q_head; r;) {
    // The link is read before select and the move, because the request leaves this queue when it
    // is accepted.
    physical_request* next = r->elevator_down;
    if (select(r)) {
      remove_from_low_priority_queue(drive, r, previous);
      do_elevator(r);
      ++moved;
    } else {
      // Only a request that stays becomes the predecessor; a removed one is no longer linked and
      // could not serve for the next removal.
      previous = r;
    }
    r = next;
  }
  return moved;
}

// A logical request can have physical requests on several drives, so every drive's low-priority
// queue is searched for those it owns. The queues are walked even if the owner already carries
// RT_PRIORITIZED; a null owner is ignored.
void raise_owner(logical_request* owner) {
  if (!owner) return;
  if (low_priority_not_prioritized(owner)) owner->request_type |= RT_PRIORITIZED;
  for (u32 d = 0; d < PDD_DRIVES; ++d)
    prioritized_lp_reqs_lock_wait += move_low_priority(d, [owner](physical_request* r) { return r->logical == owner; });
}

u8 unit_of(const physical_request* request) { return request->logical ? request->logical->unit : 0; }

}  // namespace

// Each difference wraps to a huge number when its range starts first, so no end address is
// computed that could overflow. For [10, 14) and [12, 20), 10 - 12 wraps and fails, but 12 - 10 =
// 2 is below 4, so they overlap. An empty range still counts as overlapping when its start lies
// inside the other one.
bool stripe_ranges_overlap(u64 a, u32 m, u64 b, u32 n) { return a - b < n || b - a < m; }

logical_data* request_unit_record(const physical_request* request) {
  logical_request* l = request->logical;
  if (!l) return nullptr;
  return l->ld ? l->ld : get_logical_data(l->unit);
}

// Links the whole pool into the free list in index order. The hash table and the counters are not
// touched here; they start out zero as static data.
void stripe_lock_init(void) {
  for (u32 i = 0; i < STRIPE_LOCKS; ++i) {
    locks[i] = stripe_lock{};
    locks[i].index = static_cast<u16>(i);
    locks[i].next = i + 1 < STRIPE_LOCKS ? &locks[i + 1] : nullptr;
  }
  free_lock_list = &locks[0];
}

stripe_lock* stripe_locked_internal(u64 block, u32 length, u8 unit, logical_data* unit_record) {
  OS_global_lock_guard g;
  if (locked_stripes == 0) return nullptr;
  // A cross-row lock can overlap a range in any row, so this bucket is searched whatever the range
  // looks like.
  if (stripe_lock* l = first_overlap(unit, STRIPE_LOCK_CROSS_ROW, block, length)) return l;
  u32 rows = row_blocks(unit_record);
  // Without rows, bucket_of puts every lock into the cross-row bucket, which has just been
  // searched.
  if (rows == 0) return nullptr;
  if (block % rows + length <= rows) return first_overlap(unit, bucket_of(block, length, rows), block, length);
  if (length == 0) return nullptr;
  // Counts the rows touched, rounded up. With 128 blocks per row, block 100 and length 300 give
  // (100 + 300 + 127) / 128 = 4 pieces, of 28, 128, 128 and 16 blocks.
  u64 pieces = (block % rows + length + rows - 1) / rows;
  if (pieces > kRowPiecesWorthWalking) {
    for (u32 b = 0; b < STRIPE_LOCK_ROW_BUCKETS; ++b)
      if (stripe_lock* l = first_overlap(unit, b, block, length)) return l;
    return nullptr;
  }
  u64 at = block;
  u64 left = length;
  // The first piece runs only to the end of its row; from then on each piece starts on a row
  // boundary and is a full row, except that the last is cut to what is left.
  u32 piece = static_cast<u32>(rows - block % rows);
  while (left) {
    if (piece > left) piece = static_cast<u32>(left);
    if (stripe_lock* l = first_overlap(unit, static_cast<u32>(at / rows % STRIPE_LOCK_ROW_BUCKETS), at, piece))
      return l;
    at += piece;
    left -= piece;
    piece = rows;
  }
  return nullptr;
}

stripe_lock* stripe_locked(physical_request* request) {
  if (!request->logical) return nullptr;
  return stripe_locked_internal(request->stripe, request->stripe_length, unit_of(request),
                                request_unit_record(request));
}

physical_request* stripe_waiting(physical_request* request) {
  if (!request->logical) return nullptr;
  OS_global_lock_guard g;
  for (physical_request* w = ldd[unit_of(request) % LDD_UNITS].stripe_wait_head; w; w = w->next_stripe) {
    // Waiters that take no lock are passed over, since they will not hold the range against the
    // new request.
    if (w->stripe_operation &&
        stripe_ranges_overlap(request->stripe, request->stripe_length, w->stripe, w->stripe_length)) {
      ++stripe_lock_fairness_counter1;
      return w;
    }
  }
  return nullptr;
}

void lock_stripe_internal(u64 start, u32 length, u8 unit, u8 unlock_count, logical_request* owner) {
  OS_global_lock_guard g;
  stripe_lock* l = free_lock_list;
  if (!l) {
    lockup_save_ints_enabled();
    assert_failed_at("free_lock_list != NULL", __func__, kStripeLockFile, __LINE__);
  }
  free_lock_list = l->next;
  ++locked_stripes;
  l->unit = unit;
  // A record on the free list must have a count of 0, which unlock_stripe restores; anything else
  // means the pool is damaged, and the firmware stops.
  if (l->unlock_count != 0) {
    lockup_save_ints_enabled();
    lockup_at(__func__, kStripeLockFile, __LINE__, LU_REQ_INVALID_STRIPE_TO_UNLOCK, 0);
  }
  // A lock that no unlock could ever release would hold its range and its
  // waiters for good: a count of 0 is taken as 1.
  l->unlock_count = unlock_count ? unlock_count : 1;
  l->start = start;
  l->length = length;
  l->owner = owner;
  l->next = nullptr;
  logical_data* record = get_logical_data(unit);
  // The owner's own record is preferred, as in request_unit_record, so that the lock lands in the
  // bucket where lookups for that request search.
  if (owner && owner->ld && owner->unit == unit) record = owner->ld;
  u32 bucket = bucket_of(start, length, row_blocks(record));
  stripe_lock** tail = tail_of(unit, bucket);
  if (*tail)
    (*tail)->next = l;
  else
    *head_of(unit, bucket) = l;
  *tail = l;
}

void lock_stripe(physical_request* request) {
  lock_stripe_internal(request->stripe, request->stripe_length, unit_of(request), request->unlock_count,
                       request->logical);
}

void unlock_stripe(u64 start, u32 length, u8 unit, logical_data* unit_record) {
  OS_global_lock_guard g;
  u32 bucket = bucket_of(start, length, row_blocks(unit_record));
  stripe_lock* previous;
  stripe_lock* l = find_start(unit, bucket, start, &previous);
  if (!l) {
    // A caller that passes another length than the lock was taken with
    // computes the other kind of bucket; the lock is still there.
    u32 rows = row_blocks(unit_record);
    bucket = bucket == STRIPE_LOCK_CROSS_ROW && rows ? static_cast<u32>(start / rows % STRIPE_LOCK_ROW_BUCKETS)
                                                     : STRIPE_LOCK_CROSS_ROW;
    l = find_start(unit, bucket, start, &previous);
  }
  if (!l) {
    lockup_save_ints_enabled();
    lockup_at(__func__, kStripeLockFile, 319, LU_REQ_INVALID_STRIPE_TO_UNLOCK, 0);
  }
  if (l->unit != unit) {
    lockup_save_ints_enabled();
    lockup_at(__func__, kStripeLockFile, 323, LU_REQ_INVALID_STRIPE_TO_UNLOCK, 0);
  }
  // The old value decides: a count of 2 becomes 1 and the lock stays held, while a count of 1
  // falls through and frees the record.
  u8 count = l->unlock_count--;
  if (count > 1) return;

  if (previous)
    previous->next = l->next;
  else
    *head_of(unit, bucket) = l->next;
  if (*tail_of(unit, bucket) == l) *tail_of(unit, bucket) = previous;
  // The range is copied out because the record goes back to the head of the free list and may be
  // taken again by the first waiter restarted below.
  u64 released_start = l->start;
  u32 released_length = l->length;
  l->unlock_count = 0;
  l->owner = nullptr;
  l->next = free_lock_list;
  free_lock_list = l;
  --locked_stripes;

  ldd_record& u = ldd[unit % LDD_UNITS];
  if (u.stripe_wait_head) {
    // A dequeue may unlock again (a request completed at once): the bit of
    // the outer one stays set until it ends.
    u64 bit = 1ull << (unit % LDD_UNITS);
    u64 was = LogicalDriveReqDeQMap & bit;
    LogicalDriveReqDeQMap |= bit;
    dequeue_stripe_wait(released_start, released_length, &u.stripe_wait_head, &u.stripe_wait_tail, 0);
    if (!was) LogicalDriveReqDeQMap &= ~bit;
  }
}

void dequeue_stripe_wait(u64 start, u32 length, physical_request** head, physical_request** tail, u32 whole_list) {
  OS_global_lock_guard g;
  physical_request* previous = nullptr;
  physical_request* first_blocked = nullptr;
  for (physical_request* r = *head; r;) {
    physical_request* next = r->next_stripe;
    bool stays = false;
    // A waiter outside the released range was not held by this lock, so it stays unless the caller
    // wants the whole list examined.
    if (!whole_list && !stripe_ranges_overlap(r->stripe, r->stripe_length, start, length)) {
      stays = true;
    } else if (stripe_locked(r)) {
      // Remembers the first lock-taking waiter that is still blocked, so that a later lock-taking
      // one overlapping it does not overtake it.
      if (!first_blocked && r->stripe_operation) first_blocked = r;
      stays = true;
    } else if (r->stripe_operation && first_blocked &&
               stripe_ranges_overlap(r->stripe, r->stripe_length, first_blocked->stripe,
                                     first_blocked->stripe_length)) {
      ++stripe_lock_fairness_counter2;
      stays = true;
    }
    if (stays) {
      previous = r;
      r = next;
      continue;
    }

    // The request is taken off the list completely before it is scheduled, because scheduling can
    // enter this function again for the same list.
    --locked_stripe_waiting;
    if (previous)
      previous->next_stripe = next;
    else
      *head = next;
    if (*tail == r) *tail = previous;
    r->next_stripe = nullptr;
    // The lock has to be taken here, before routing: schedule_locked_drive_request takes none
    // itself.
    if (r->stripe_operation) lock_stripe(r);
    schedule_locked_drive_request(r);

    // Scheduling may have changed the list (a request that completed at
    // once released locks of its own): carry on from the request that
    // followed, if it is still waiting.
    if (!next) return;
    // The old predecessor may have left the list meanwhile, so it is found again from the head.
    // next is only compared by address until it is seen on the list.
    previous = nullptr;
    physical_request* p = *head;
    while (p && p != next) {
      previous = p;
      p = p->next_stripe;
    }
    if (!p) return;
    r = next;
    // The remembered request may have been restarted by a nested dequeue, so it is no longer used.
    first_blocked = nullptr;
  }
}

void queue_stripe_wait(physical_request* request, stripe_lock* lock, u32 at_head, u32) {
  OS_global_lock_guard g;
  u8 unit = unit_of(request);
  if (at_head) {
    ldd_record& u = ldd[unit % LDD_UNITS];
    request->next_stripe = u.stripe_wait_head;
    u.stripe_wait_head = request;
    // On an empty list the new head is also the tail; a later append depends on the tail being
    // set.
    if (!u.stripe_wait_tail) u.stripe_wait_tail = request;
    ++locked_stripe_waiting;
  } else {
    append_to_wait_list(request, unit);
  }
  logical_request* l = request->logical;
  // lock is null when the request waits behind another waiter and not behind a held lock; then no
  // owner is raised.
  if (lock && l && (l->request_type & RT_MAY_RAISE_PRIORITY) && low_priority_not_prioritized(lock->owner))
    raise_owner(lock->owner);
}

void prioritize_locked_physicals(stripe_lock* lock) {
  OS_global_lock_guard g;
  if (lock) raise_owner(lock->owner);
}

// Widens the request to whole rows, or to 32-block units when the unit has no redundancy or no
// rows, then raises the overlapping work on the drive queues and on the stripe-wait list.
void prioritize_cache_physicals(logical_request* request) {
  OS_global_lock_guard g;
  logical_data* unit = request->ld ? request->ld : get_logical_data(request->unit);
  if (!unit) return;
  u64 first, end;
  // A count of 0 is treated as one block, so that last does not fall before the request's start.
  u64 last = request->block + (request->count ? request->count - 1u : 0u);
  if (unit->fault_tolerance != 0 && unit->blocks_per_row) {
    first = request->block - request->block % unit->blocks_per_row;
    // With 384 blocks per row, block 500 and count 300 give last = 799, first = 384 and end = 768
    // + 384 = 1152, which is two full rows.
    end = last - last % unit->blocks_per_row + unit->blocks_per_row;
  } else {
    first = request->block & ~31ull;
    // Block 70 with count 10 gives first = 64 and end = 111 rounded down to 96, one unit of 32
    // blocks.
    end = (request->block + request->count + 31) & ~31ull;
  }
  u64 span = end - first;
  // The overlap test takes a 32-bit length, so a wider span is capped, not truncated to its low
  // bits.
  u32 width = span > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(span);
  auto in_rows = [&](const logical_request* l) {
    return l && l->unit == request->unit && stripe_ranges_overlap(l->block, l->count, first, width);
  };
  for (u32 d = 0; d < PDD_DRIVES; ++d)
    prioritized_lp_reqs_cache_retry += move_low_priority(d, [&](physical_request* r) {
      if (!in_rows(r->logical)) return false;
      r->logical->request_type |= RT_PRIORITIZED;
      return true;
    });
  for (physical_request* w = ldd[request->unit % LDD_UNITS].stripe_wait_head; w; w = w->next_stripe) {
    if (!in_rows(w->logical)) continue;
    // A waiter has not been routed to a drive yet, so only its flag is set; what holds it up is
    // the lock's owner, whose queued work is raised next.
    w->logical->request_type |= RT_PRIORITIZED;
    if (stripe_lock* l = stripe_locked(w)) raise_owner(l->owner);
  }
}
