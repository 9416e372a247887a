// Stripe locks: ranges of a unit's blocks that one logical request works on
// alone (a parity read-modify-write, a rebuild step, a cache flush), the
// unit's stripe-wait list of physical requests that wait for one, and the
// raising of low-priority flush work that a host request waits behind.
//
// Owns the lock pool (`locks`, `free_lock_list`), the hash `st_lock_hash_table`
// and the counters below. Every operation runs under the global lock: it
// takes the lock when the caller does not hold it and gives it back before
// returning. Any context.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct logical_request;
struct logical_data;
struct physical_request;

struct stripe_lock {
  u8 unit;            // "U"
  u8 unlock_count;    // "u_c": unlocks still needed; 0 on a free record
  u16 index;          // "idx": position in the pool
  u32 length;         // "L"
  u64 start;          // "ST": first locked block, unit-relative
  logical_request* owner;  // "lreq"
  stripe_lock* next;  // hash bucket or free list
};
static_assert(offsetof(stripe_lock, index) == 2);
static_assert(offsetof(stripe_lock, length) == 4);
static_assert(offsetof(stripe_lock, start) == 8);
static_assert(offsetof(stripe_lock, owner) == 16);

constexpr u32 STRIPE_LOCKS = 1131;
constexpr u32 STRIPE_LOCK_ROW_BUCKETS = 256;
constexpr u32 STRIPE_LOCK_CROSS_ROW = 256;                       // bucket of locks crossing a row boundary
constexpr u32 STRIPE_LOCK_BUCKETS = STRIPE_LOCK_ROW_BUCKETS + 1;
constexpr u32 STRIPE_LOCK_HASH_ENTRIES = 2 * STRIPE_LOCK_BUCKETS;  // heads, then tails (257 + bucket)
constexpr u32 STRIPE_LOCK_UNITS = 64;

extern stripe_lock locks[STRIPE_LOCKS];
extern stripe_lock* free_lock_list;
extern stripe_lock* st_lock_hash_table[STRIPE_LOCK_UNITS][STRIPE_LOCK_HASH_ENTRIES];

extern u32 locked_stripes;          // records in use
extern u32 locked_stripe_waiting;   // requests on stripe-wait lists
extern u32 stripe_lock_fairness_counter1;  // a new request queued behind an overlapping waiter
extern u32 stripe_lock_fairness_counter2;  // a freed waiter left behind an earlier blocked one
extern u32 prioritized_lp_reqs_lock_wait;
extern u32 prioritized_lp_reqs_cache_retry;
extern u32 stripe_lock_structures;  // records in the pool (STRIPE_LOCKS)
// Bit u: unit u's stripe-wait list is being dequeued after an unlock (set
// for the length of the dequeue, so that a lockup inside it shows which).
extern u64 LogicalDriveReqDeQMap;

void stripe_lock_init(void);

// [a, a+m) and [b, b+n) overlap (differences as unsigned 64-bit numbers).
bool stripe_ranges_overlap(u64 a, u32 m, u64 b, u32 n);

// The held lock overlapping the range of the unit, or null.
stripe_lock* stripe_locked_internal(u64 block, u32 length, u8 unit, logical_data* unit_record);
stripe_lock* stripe_locked(physical_request* request);
// The first lock-taking request waiting on the request's unit that overlaps it.
physical_request* stripe_waiting(physical_request* request);

// Takes a lock for the range; released by the unlock_count-th unlock of its
// start (a count of 0 counts as 1). An exhausted pool stops the firmware (227).
void lock_stripe_internal(u64 start, u32 length, u8 unit, u8 unlock_count, logical_request* owner);
void lock_stripe(physical_request* request);
// One unlock of the lock that begins at start; the last one frees it and
// restarts the waiters its range held. A start that is not held stops the
// firmware (198).
void unlock_stripe(u64 start, u32 length, u8 unit, logical_data* unit_record);
// Restarts the requests of a wait list that the range [start, start+length)
// held, in arrival order.
void dequeue_stripe_wait(u64 start, u32 length, physical_request** head, physical_request** tail, u32 whole_list);

// Puts a request on its unit's stripe-wait list (at its head or tail) and
// raises the priority of the lock's owner when the request may.
void queue_stripe_wait(physical_request* request, stripe_lock* lock, u32 at_head, u32 list);
void prioritize_locked_physicals(stripe_lock* lock);
// The write cache's call: flush work overlapping a host request's rows goes first.
void prioritize_cache_physicals(logical_request* request);

// The unit record that a request's locks use (its logical request's).
logical_data* request_unit_record(const physical_request* request);
