// The console's "stripe_locks" section: every unit's locked stripes and the
// free lock records, checked against the hash they sit in, and the pool
// listed when the records found do not add up.
#include <cstring>

#include "cli/show_printers.h"
#include "cli/uart.h"
#include "os/os.h"
#include "raid/stripe_lock.h"
#include "resource/cli_break.h"
#include "resource/logical_request.h"
#include "ris/ris.h"
#include "ris/ris_image.h"

namespace {

// Where each pool record was met in this call: on the free list or on a
// chain of its own unit.
u8 found_in_place[STRIPE_LOCKS];

void mark_found(const stripe_lock* l) {
  if (l >= locks && l < locks + STRIPE_LOCKS) found_in_place[l - locks] = 1;
}

// The blocks per row a lock of the unit was hashed with: those of the
// layout its owner maps through (the pre-expand or the new one while the
// unit changes layout), else the unit's record; 0 without a layout.
u32 lock_row_blocks(const stripe_lock* l, u32 unit) {
  if (!global_ris) return 0;
  const logical_request* owner = l->owner;
  const logical_data* record = owner && owner->ld && owner->unit == unit ? owner->ld : get_logical_data(unit);
  return record ? record->blocks_per_row : 0;
}

void print_lock(const stripe_lock* l, bool with_owner) {
  const logical_request* r = l->owner;
  UART_Print("  0x%p idx=0x%03X U=%02u ST=0x%09llX L=%04X u_c=%02u lreq=0x%p ", static_cast<const void*>(l), l->index,
             l->unit, static_cast<unsigned long long>(l->start), l->length, l->unlock_count,
             static_cast<const void*>(r));
  if (with_owner && r)
    UART_Print("(blk=0x%09llX, L=0x%04X)\n", static_cast<unsigned long long>(r->block), r->count);
  else
    UART_Print("\n");
}

struct lock_walk {
  u32 verbose;
  u32 total = 0;
  u32 active = 0;
  bool error = false;
  bool stopped = false;  // a break ended the walk
};

// One chain: a unit's (unit below 64, bucket n, its tail) or the free list.
void walk_chain(lock_walk& w, stripe_lock* head, u32 unit, u32 n, stripe_lock* tail) {
  bool free_list = unit >= STRIPE_LOCK_UNITS;
  u32 followed = 0;
  for (stripe_lock* l = head; l; l = l->next) {
    if (followed++ == stripe_lock_structures) {
      UART_Print(" *** stripe locks: list longer than its pool\n");
      w.error = true;
      return;
    }
    if (free_list) {
      mark_found(l);
      if (l->unlock_count) {
        UART_Print(" *** Unlock_count!=0 on free stripe lock!:\n");
        w.error = true;
      }
    } else {
      if (l->unit == unit) mark_found(l);
      if (l->unit != unit) {
        UART_Print(" *** Bad unit# in following stripe lock! (on chain for U%02u):\n", unit);
        w.error = true;
      }
      if ((l->next && tail == l) || (!l->next && tail != l)) {
        UART_Print(" *** Lock_tail not pointing to end of list (U%02u, lt=0x%p)\n", unit,
                   static_cast<const void*>(tail));
        w.error = true;
      }
      u32 bpr = lock_row_blocks(l, unit);
      // A lock of a unit without a layout (deleted, its locks left behind)
      // has no rows to be checked against.
      if (n < STRIPE_LOCK_ROW_BUCKETS && bpr) {
        if (l->start / bpr % STRIPE_LOCK_ROW_BUCKETS != n) {
          UART_Print(" *** Lock in a wrong hash table entry (U%02u, idx=%08X, ST=0x%09llX, bpr=0x%04X)\n", unit,
                     l->index, static_cast<unsigned long long>(l->start), bpr);
          w.error = true;
        }
        if (l->start % bpr + l->length > bpr) {
          UART_Print(" *** Lock stripe length across a row boundary (U%02u, ST=0x%09llX, L=0x%04X, bpr=0x%04X)\n",
                     unit, static_cast<unsigned long long>(l->start), l->length, bpr);
          w.error = true;
        }
      }
      ++w.active;
    }
    if (w.error || w.verbose) print_lock(l, !free_list);
    ++w.total;
    if (w.verbose && cli_check_break_requested()) {
      w.stopped = true;
      return;
    }
  }
}

bool unit_has_locks(u32 unit) {
  for (u32 n = 0; n < STRIPE_LOCK_BUCKETS; ++n)
    if (st_lock_hash_table[unit][n]) return true;
  return false;
}

// The pool from its first record, as long as the records are where their
// index says.
u32 list_pool() {
  UART_Print("\nStripe locks pool:\n");
  u32 records = stripe_lock_structures < STRIPE_LOCKS ? stripe_lock_structures : STRIPE_LOCKS;
  for (u32 i = 0; i < records; ++i) {
    const stripe_lock& l = locks[i];
    if (l.index != i) {
      UART_Print("Unexpected index value at offset %u, presume end of initial list\n", i);
      return 1;
    }
    if (!found_in_place[i]) UART_Print(" *** Lock not in pool!:\n");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("  %08p idx=0x%03X U=%02u ST=0x%09llX L=%04X u_c=%02u lreq=0x%08p\n", static_cast<const void*>(&l),
               l.index, l.unit, static_cast<unsigned long long>(l.start), l.length, l.unlock_count,
               static_cast<const void*>(l.owner));
#pragma GCC diagnostic pop
  }
  return 1;
}

}  // namespace

u32 cli_show_stripe_locks(u32 verbose) {
  OS_global_lock_guard lock;
  std::memset(found_in_place, 0, sizeof found_in_place);
  lock_walk w;
  w.verbose = verbose;
  for (u32 u = 0; u < STRIPE_LOCK_UNITS && !w.stopped; ++u) {
    if (!unit_has_locks(u)) continue;
    if (verbose) UART_Print("\nU%02u locked stripes:\n", u);
    for (u32 n = 0; n < STRIPE_LOCK_BUCKETS && !w.stopped; ++n)
      walk_chain(w, st_lock_hash_table[u][n], u, n, st_lock_hash_table[u][STRIPE_LOCK_BUCKETS + n]);
  }
  if (w.stopped) return w.error;
  if (verbose) UART_Print("\nFREE lock structures:\n");
  walk_chain(w, free_lock_list, STRIPE_LOCK_UNITS, 0, nullptr);
  if (w.stopped) return w.error;

  if (w.total == stripe_lock_structures && w.active == locked_stripes) return w.error;
  UART_Print("*** Lost stripe locks! EXPECTING total=%u active=%u; FOUND total=%u active=%u\n", stripe_lock_structures,
             locked_stripes, w.total, w.active);
  return list_pool();
}
