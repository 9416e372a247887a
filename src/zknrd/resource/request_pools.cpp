// The logical and physical request pools: allocation with waiting, frees,
// and the console's listings and checks.
#include "resource/request_pools.h"

#include "cli/uart.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "monitor/monitor.h"
#include "resource/cli_break.h"
#include "tasks/complete_task.h"
#include "project_marlow/lockup.h"
#include "resource/mem_wait.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

// Hands out logical and physical requests from two fixed pools and takes them back. Each pool is
// one zeroed block whose records are chained through next_free, with the list head and spinlock in
// IoPathVars. An allocation pops the head, or queues the task in the pool's ring and suspends
// until a record is there; a free first gives up the memory attached to the record, then pushes it
// and wakes one waiter. The init functions must run before anything else here. The console
// functions walk the blocks by index, and where both locks are needed the global lock comes before
// the pool's spinlock.
logical_request* logical_pool_start;
physical_request* physical_pool_start;
// One logical request per task, indexed by task number and filled when the logical pool is set up.
logical_request* thread_logical[THREAD_LOGICAL_COUNT];
// The length must equal MEM_WAIT_RING, where the indices wrap. Since in == out means empty, a ring
// holds at most seven waiters.
u32 stall_id_lr[8];
u32 stall_lr_fifo_in;
u32 stall_lr_fifo_out;
u32 stall_id_pr[8];
u32 stall_pr_fifo_in;
u32 stall_pr_fifo_out;
u32 alloc_logical_stall_cnt;
// Counts the repeated waits: a task that was woken, found the list empty again and went back to
// sleep. The first wait of a call goes to alloc_logical_stall_cnt.
u32 alloc_logical_stall_c2;
u32 alloc_physical_stall_cnt;

namespace {

constexpr const char* kPhysicalFile = "resource/physical_request";

// With no size array every waiter fits, so mem_wait_take_fitting returns the oldest one whatever
// size it is given.
const mem_wait_ring kLogicalRing{stall_id_lr, nullptr, &stall_lr_fifo_in, &stall_lr_fifo_out};
const mem_wait_ring kPhysicalRing{stall_id_pr, nullptr, &stall_pr_fifo_in, &stall_pr_fifo_out};

bool in_task() { return current_task_id() < num_tasks; }

// A pool-0 list given up by a request: freed at once inside a task, handed
// to the CMPLT task elsewhere.
void release_lpram(void* list) {
  if (!list) return;
  if (in_task())
    __mem_free(MEM_POOL_LPRAM, list);
  else
    queue_free_lpram(list);
}

// A record is taken as never used while every byte but those of its free
// link is still zero: the sum of all its bytes equals the sum of the link's.
template <typename R>
bool never_used(const R* r) {
  // Works because bytes are unsigned: nothing can cancel out, so the sums match only if every byte
  // outside the link is zero. It relies on make_pool clearing the block, and a record just
  // allocated still counts as unused until something non-zero is written to it.
  auto* b = reinterpret_cast<const u8*>(r);
  u32 all = 0;
  for (u32 i = 0; i < sizeof(R); ++i) all += b[i];
  auto* link = reinterpret_cast<const u8*>(&r->next_free);
  u32 own = 0;
  for (u32 i = 0; i < sizeof r->next_free; ++i) own += link[i];
  return all == own;
}

// Returns the 1-based place of r in the free list, which leaves 0 to mean "not in the list". The
// limit ends the walk even if the links form a loop. The caller provides any locking.
template <typename R>
u32 position_in(const R* head, const R* r, u32 limit) {
  u32 pos = 1;
  for (const R* p = head; p && pos <= limit; p = p->next_free, ++pos)
    if (p == r) return pos;
  return 0;
}

template <typename R>
u32 count_free(const R* head, u32 limit) {
  u32 n = 0;
  // The limit keeps the result at or below the pool size and ends the walk if the links form a
  // loop.
  for (const R* p = head; p && n < limit; p = p->next_free) ++n;
  return n;
}

// Pops a record for a task, waiting in the pool's ring while the list is
// empty. The global lock is released for the call.
template <typename R>
R* pop_waiting(R** head, OS_spinlock* lock, const mem_wait_ring& ring, u32* stalls, u32* stalls_again) {
  // An interrupt status of zero is taken to mean that the global lock is held. It must not stay
  // held while the task sleeps, so it is released here and taken again at the end; state it
  // protects may change during an allocation.
  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();
  u32 me = current_task_id();
  bool waited = false;
  OS_AcquireSpinLock(lock);
  // A loop, because being woken does not reserve a record: another task may pop it first, or the
  // wake may have come from something else.
  while (!*head) {
    OS_AtomicDwordIncrement(waited && stalls_again ? stalls_again : stalls);
    // Queued before the spinlock is dropped, so a free that takes the lock next already sees this
    // task. If the task is still queued from an earlier round, the push changes nothing.
    mem_wait_push(ring, me, 0);
    waited = true;
    OS_ReleaseSpinLock(lock);
    suspend_until_complete();
    OS_AcquireSpinLock(lock);
  }
  // The task may still be queued if something other than the pool woke it. A leftover entry would
  // use up a later wake that another waiter needs.
  mem_wait_remove(ring, me);
  R* r = *head;
  *head = r->next_free;
  // A woken waiter that leaves records behind passes the turn on.
  u32 wake = waited && *head ? mem_wait_take_fitting(ring, 0) : MEM_WAIT_NONE;
  OS_ReleaseSpinLock(lock);
  if (wake != MEM_WAIT_NONE) wake_suspended_task(wake);
  if (held) OS_int_global_disable();
  return r;
}

// Pushes a record and wakes the oldest waiter once the spinlock is released
// (waking may take the global lock, which is taken before pool locks).
template <typename R>
void push_waking(R** head, OS_spinlock* lock, const mem_wait_ring& ring, R* r) {
  OS_AcquireSpinLock(lock);
  // The record goes to the front, so the one freed last is handed out first. Its other fields keep
  // their old contents.
  r->next_free = *head;
  *head = r;
  u32 wake = mem_wait_take_fitting(ring, 0);
  OS_ReleaseSpinLock(lock);
  if (wake != MEM_WAIT_NONE) wake_suspended_task(wake);
}

template <typename R>
R* make_pool(u32 count, R** head, OS_spinlock* lock) {
  u32 bytes = count * static_cast<u32>(sizeof(R));
  auto* block = static_cast<R*>(__mem_alloc(MEM_POOL_LPRAM, 0, bytes));
  if (!block) return nullptr;
  // Also gives the last record its null link, which ends the list, and lets never_used recognise
  // untouched records.
  vmk_Memset(block, 0, bytes);
  // Stops one short: with 1127 records the links are set in 0 to 1125, and record 1126 keeps its
  // null.
  for (u32 i = 0; i + 1 < count; ++i) block[i].next_free = &block[i + 1];
  OS_InitializeSpinLock(lock);
  *head = block;
  return block;
}

// The sum of a logical request's descriptor byte counts.
u64 sg_bytes(const logical_request* r) {
  const sg_descriptor* sg = r->sg ? r->sg : r->simple_array;
  u32 n = r->sg_count;
  // The inline array has only SG_INLINE_COUNT entries, so a larger count must not run past it. A
  // separate list is read to its full count.
  if (sg == r->simple_array && n > SG_INLINE_COUNT) n = SG_INLINE_COUNT;
  u64 sum = 0;
  for (u32 i = 0; i < n; ++i) sum += sg[i].count;
  return sum;
}

}  // namespace

int init_physical_request_pool(void) {
  physical_request* start =
      make_pool(PHYSICAL_REQUEST_COUNT, &IoPathVars.physical_pool, &IoPathVars.physical_pool_lock);
  // On failure physical_pool_start stays null, which the listing checks before touching any
  // record.
  if (!start) return -1;
  physical_pool_start = start;
  stall_pr_fifo_in = stall_pr_fifo_out = 0;
  return 0;
}

int init_logical_request_pool(void) {
  logical_request* start = make_pool(LOGICAL_REQUEST_COUNT, &IoPathVars.logical_pool, &IoPathVars.logical_pool_lock);
  if (!start) return -1;
  logical_pool_start = start;
  // Must come before the allocations below, since these already look into the ring.
  stall_lr_fifo_in = stall_lr_fifo_out = 0;
  // These come out of the pool like any other request and lower the number available. The pool
  // must hold at least THREAD_LOGICAL_COUNT records, or this loop would suspend.
  for (u32 i = 0; i < THREAD_LOGICAL_COUNT; ++i) thread_logical[i] = alloc_logical_request();
  return 0;
}

// May suspend the calling task and does not return null. Apart from the two fields reset here, the
// record holds what its last user left, so the caller must set what it needs.
logical_request* alloc_logical_request(void) {
  logical_request* r = pop_waiting(&IoPathVars.logical_pool, &IoPathVars.logical_pool_lock, kLogicalRing,
                                   &alloc_logical_stall_cnt, &alloc_logical_stall_c2);
  r->parent = nullptr;
  r->dma_status.flags = 0;
  return r;
}

physical_request* alloc_physical_request(void) {
  physical_request* r = pop_waiting(&IoPathVars.physical_pool, &IoPathVars.physical_pool_lock, kPhysicalRing,
                                    &alloc_physical_stall_cnt, static_cast<u32*>(nullptr));
  sanitize_physical(r);
  return r;
}

physical_request* alloc_clean_physical_request(void) {
  physical_request* r = alloc_physical_request();
  // Clears the whole record, including the old free link, which no longer matters once the record
  // is off the list.
  vmk_Memset(r, 0, sizeof *r);
  // After clearing, sg_ptr is null; it has to point at the inline array before descriptors can be
  // reached through it.
  r->physical_transfer.sg_ptr = r->physical_transfer.sg;
  return r;
}

void clear_physical_outcome(physical_request* r) {
  r->driver_status = 0;
  r->iop_error = 0;
  r->iop_scsi_status = 0;
  r->iop_residual = 0;
  // Clears several fields in one go: 18 single bytes from iop_sense_byte_0 plus the 38 of
  // iop_sense_align make 56. The static_asserts in the header guard this layout; start_time lies
  // behind it and is kept.
  vmk_Memset(&r->iop_sense_byte_0, 0, PHYSICAL_SENSE_BYTES);
}

// Resets only what would mislead the next user, for example host_sg_flags, where a leftover value
// would mark new addresses as already physical. Results and sense data are left to
// clear_physical_outcome.
void sanitize_physical(physical_request* r) {
  if (!r) return;
  r->wcxc_transfer_status.status = 0;
  r->wcxc_transfer_status.flags = 0;
  r->physical_transfer.host_sg_flags = 0;
  r->scsi_lun = 0;
  r->request_type = 0;
  r->q_type = 0;
  r->priority = 0;
}

void free_logical_request(logical_request* r) {
  if (!r) return;
  if (r->secondary) {
    __mem_free(MEM_POOL_LPRAM, r->secondary);
    r->secondary_size = 0;
    r->secondary = nullptr;
  }
  // Only a count above the inline size is taken as a sign of a separate list. The pointer check
  // below keeps the embedded array from being freed as if it were one.
  if (r->sg_count > SG_INLINE_COUNT) {
    r->sg_count = 0;
    if (r->sg != r->simple_array) release_lpram(r->sg);
    r->sg = r->simple_array;
  }
  r->completion_flags = 0;
  // Must be the last step: once pushed, the record may already belong to another task.
  push_waking(&IoPathVars.logical_pool, &IoPathVars.logical_pool_lock, kLogicalRing, r);
}

void free_physical_request(physical_request* r) {
  if (!r) return;
  physical_transfer_block& t = r->physical_transfer;
  if (t.sg_count > SG_INLINE_COUNT) {
    if (t.sg_ptr) {
      // The list's first word counts the other requests that share it; the
      // last one frees it.
      u32* share = reinterpret_cast<u32*>(t.sg_ptr);
      u32 c = __atomic_load_n(share, __ATOMIC_ACQUIRE);
      // With three sharers the word starts at 2: the first free makes it 1, the second 0, and the
      // third finds 0 and frees the list. A failed exchange reloads c, so the zero test is
      // repeated before each decrement and the count cannot wrap below zero.
      while (c != 0 && !__atomic_compare_exchange_n(share, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      }
      if (c == 0) __mem_free(MEM_POOL_LPRAM, t.sg_ptr);
    }
    t.sg_ptr = nullptr;
    // The adapter's copy has no share count; each request frees its own.
    if (t.PAL_sg_ptr) __mem_free(MEM_POOL_SHRAM, t.PAL_sg_ptr);
    t.PAL_sg_ptr = nullptr;
    t.sg_count = 0;
  }
  push_waking(&IoPathVars.physical_pool, &IoPathVars.physical_pool_lock, kPhysicalRing, r);
}

physical_request* alloc_physical_startup(void) {
  OS_AcquireSpinLock(&IoPathVars.physical_pool_lock);
  physical_request* r = IoPathVars.physical_pool;
  // This path does not wait. An empty list ends in a lockup report, with the spinlock released
  // first, because the code below needs a record.
  if (!r) {
    OS_ReleaseSpinLock(&IoPathVars.physical_pool_lock);
    lockup_at(__func__, kPhysicalFile, __LINE__, LU_MEM_ALLOC_PHYSICAL_STARTUP, 0);
  }
  IoPathVars.physical_pool = r->next_free;
  OS_ReleaseSpinLock(&IoPathVars.physical_pool_lock);
  return r;
}

logical_request* get_thread_logical(void) {
  u32 id = current_task_id();
  // Gives null outside the covered task numbers, so callers must check the result.
  return id < THREAD_LOGICAL_COUNT ? thread_logical[id] : nullptr;
}

void free_logical_sg(logical_request* r) {
  if (!r) return;
  r->sg_count = 0;
  // Unlike free_logical_request, this gives up a separate list whatever its count, and the request
  // stays allocated. A null sg is passed over by release_lpram and then set to the inline array.
  if (r->sg != r->simple_array) {
    release_lpram(r->sg);
    r->sg = r->simple_array;
  }
}

u32 logical_requests_available(void) {
  OS_AcquireSpinLock(&IoPathVars.logical_pool_lock);
  // The count is a snapshot; it may be out of date as soon as the lock is released.
  u32 n = count_free(IoPathVars.logical_pool, LOGICAL_REQUEST_COUNT);
  OS_ReleaseSpinLock(&IoPathVars.logical_pool_lock);
  return n;
}

u32 physical_requests_available(void) {
  OS_AcquireSpinLock(&IoPathVars.physical_pool_lock);
  u32 n = count_free(IoPathVars.physical_pool, PHYSICAL_REQUEST_COUNT);
  OS_ReleaseSpinLock(&IoPathVars.physical_pool_lock);
  return n;
}

// Non-zero is the position in the free list, 0 means in use. It takes no lock, so callers that
// already hold the spinlock can use it.
u32 logical_request_is_free(const logical_request* r) {
  return position_in<logical_request>(IoPathVars.logical_pool, r, LOGICAL_REQUEST_COUNT);
}

u32 physical_request_is_free(const physical_request* r) {
  return position_in<physical_request>(IoPathVars.physical_pool, r, PHYSICAL_REQUEST_COUNT);
}

// The listings print with the global lock held: the console takes it for
// every line, and it is always taken before a pool's spinlock.
void show_logical_request_pool(void) {
  UART_Print("Logical Request Pool\n");
  UART_Print(" Idx Ptr      Free Vol ReqType  CmdList  Op L-Block          Count    PhysC DMAf DMAsc Stat\n");
  if (!logical_pool_start) return;
  OS_global_lock_guard g;
  // Held for the whole listing, so the positions in the Free column belong to one unchanged list.
  OS_AcquireSpinLock(&IoPathVars.logical_pool_lock);
  for (u32 i = 0; i < LOGICAL_REQUEST_COUNT; ++i) {
    if (cli_check_break_requested()) break;
    const logical_request* r = &logical_pool_start[i];
    if (never_used(r)) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("%4u %08p %4u U%02u %08X %08p %02X %016llX %08X %04X  %04X %04X  %02X\n", i,
               static_cast<const void*>(r), logical_request_is_free(r), r->unit, r->request_type, r->parent,
               r->Command, static_cast<unsigned long long>(r->block), r->count, r->physical_count,
               r->dma_status.flags, r->dma_status.sequence_count, r->Status);
#pragma GCC diagnostic pop
  }
  OS_ReleaseSpinLock(&IoPathVars.logical_pool_lock);
}

void show_physical_request_pool(void) {
  UART_Print("Physical Request Pool\n");
  UART_Print(
      " Idx Ptr      Free LReqPtr  Drive Op P-Block  Count Rej Stat StartTicks DMAf DMAsc Callback Cb_sub   HA EE "
      "Outst?\n");
  if (!physical_pool_start) return;
  OS_global_lock_guard g;
  for (u32 i = 0; i < PHYSICAL_REQUEST_COUNT; ++i) {
    if (cli_check_break_requested()) break;
    const physical_request* r = &physical_pool_start[i];
    if (never_used(r)) continue;
    const physical_transfer_block& t = r->physical_transfer;
    // The word right after the inline descriptor list.
    u32 after_list = static_cast<u32>(t.next_address);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    // Block and count are read from the command bytes at the places a 10-byte READ or WRITE has
    // them: bytes 2 to 5 and 7 to 8, big-endian. Bytes 00 01 00 00 from offset 2 show as 00010000.
    // For commands of another layout the two columns are just those raw bytes.
    UART_Print("%4u %08p %4u %08p D%03u  %02X %08X %04X  %02X  %02X   %08X   %04X %04X  %08p %08p %-2u %-2u %u\n", i,
               static_cast<const void*>(r), physical_request_is_free(r), static_cast<void*>(r->logical),
               r->actual_drive, r->cdb[0], get_be32(r->cdb + 2), get_be16(r->cdb + 7), r->reject_code, r->driver_status,
               r->start_time, r->wcxc_transfer_status.flags, r->wcxc_transfer_status.sequence_count,
               reinterpret_cast<void*>(r->wcxc_transfer_status.callback),
               reinterpret_cast<void*>(r->wcxc_transfer_status.callback_sub), t.host_sg_flags ? 1u : 0u,
               after_list & 1u, r->outstanding);
#pragma GCC diagnostic pop
  }
}

void check_logicals(u32 mode, u32 flag) {
  int checked = 0;
  int errors = 0;
  // A mode above 1 checks nothing, but the summary line is still printed with zeros.
  if (logical_pool_start && mode <= 1) {
    OS_global_lock_guard g;
    OS_AcquireSpinLock(&IoPathVars.logical_pool_lock);
    for (u32 i = 0; i < LOGICAL_REQUEST_COUNT; ++i) {
      if (cli_check_break_requested()) break;
      const logical_request* r = &logical_pool_start[i];
      if (never_used(r)) continue;
      // A free record's descriptor list went back with it: its pointers are
      // stale, so free records are skipped whatever the mode.
      if (logical_request_is_free(r)) continue;
      ++checked;
      // The descriptors must add up to the request's size in 512-byte blocks: a count of 8 needs
      // 4096 bytes. The cast comes before the multiplication, since a count of 0x800000 would
      // already wrap in 32 bits. A non-zero flag only counts the requests in use.
      if (flag == 0 && sg_bytes(r) != static_cast<u64>(r->count) * 512) {
        ++errors;
        UART_Print("%s() error LREQ=%p\n", "check_sg_data", static_cast<const void*>(r));
        print_logical_request(r);
      }
    }
    OS_ReleaseSpinLock(&IoPathVars.logical_pool_lock);
  }
  UART_Print("Logicals checked=%i  Errors=%i\n", checked, errors);
}
