// The global lock and the firmware's spinlock records.
//
// A record is taken by an atomic decrement of its lock word (1 = free); a
// processor that already holds it takes it again without counting, and one
// release frees it however many takes came before.
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "os/os.h"

// Gives processors exclusive access through one global lock and through spinlock records that
// callers supply. Both kinds share take_word and release_word for the lock word, and a
// per-processor mark (nested_lock_count or held) tells a processor that it already has the lock.
// The global lock also keeps preemption off from take to release. A release for a processor whose
// mark is clear does nothing, so take and release must name the same processor.
OS_spinlock nrd_lock = {1, OS_SPINLOCK_NO_OWNER, 0, 0, {}, 0};
OS_spinlock* nrd_lock_addr = &nrd_lock;
u32 nested_lock_count[OS_MAX_PROCESSORS];
u64 spin_lock_flags[OS_MAX_PROCESSORS];

namespace {

u32 this_processor() { return static_cast<u32>(raw_smp_processor_id()) % OS_MAX_PROCESSORS; }

// The word goes negative while contended; a waiter retries its decrement
// only once the holder's release has set the word back to 1.
void take_word(OS_spinlock* lock) {
  // Decrementing 1 gives 0 and wins. Two waiters on a held lock bring the word from 0 to -2; the
  // release stores 1, which wipes out their failed decrements, so the next decrement wins again.
  for (;;) {
    if (static_cast<s32>(__atomic_sub_fetch(&lock->lock, 1, __ATOMIC_ACQUIRE)) >= 0) return;
    while (static_cast<s32>(__atomic_load_n(&lock->lock, __ATOMIC_RELAXED)) <= 0) cpu_relax();
  }
}

void release_word(OS_spinlock* lock) {
  // The owner is cleared while the word is still taken; after the store below, the next holder may
  // already be writing its own number here.
  lock->owner = OS_SPINLOCK_NO_OWNER;
  __atomic_store_n(&lock->lock, 1u, __ATOMIC_RELEASE);
}

// The global lock's word was just taken by this processor.
void note_global_holder(u32 processor, u64 caller) {
  nrd_lock_addr->owner = processor;
  nrd_lock_addr->caller = caller;
  nrd_lock_addr->saved_flags = 0;
  spin_lock_flags[processor] = 0;
  __atomic_store_n(&nested_lock_count[processor], 1u, __ATOMIC_RELAXED);
}

}  // namespace

// Flag 0 takes the global lock and 1 releases it; other values only print a message and leave the
// lock as it was.
void OS_interrupt_control(u32 flag, u32 processor) {
  processor %= OS_MAX_PROCESSORS;
  if (flag == 0) {
    if (__atomic_load_n(&nested_lock_count[processor], __ATOMIC_RELAXED)) return;
    take_word(nrd_lock_addr);
    preempt_disable();
    note_global_holder(processor, reinterpret_cast<u64>(__builtin_return_address(0)));
  } else if (flag == 1) {
    if (!__atomic_load_n(&nested_lock_count[processor], __ATOMIC_RELAXED)) return;
    __atomic_store_n(&nested_lock_count[processor], 0u, __ATOMIC_RELAXED);
    release_word(nrd_lock_addr);
    // Preemption comes back last, after both the mark and the word show the lock as free.
    preempt_enable();
  } else {
    printk("nrd: OS_interrupt_control: Unknown flag\n");
  }
}

void OS_int_global_disable(void) { OS_interrupt_control(0, this_processor()); }
u32 OS_int_global_try_disable(void) {
  u32 processor = this_processor();
  if (__atomic_load_n(&nested_lock_count[processor], __ATOMIC_RELAXED)) return 1;
  u32 free_word = 1;
  // A compare-exchange from 1 to 0 leaves the word alone when it fails, where a decrement would
  // push it below zero.
  if (!__atomic_compare_exchange_n(&nrd_lock_addr->lock, &free_word, 0u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return 0;
  preempt_disable();
  note_global_holder(processor, reinterpret_cast<u64>(__builtin_return_address(0)));
  return 1;
}
void OS_int_global_enable(void) { OS_interrupt_control(1, this_processor()); }
u32 OS_interrupt_status_get(void) {
  return __atomic_load_n(&nested_lock_count[this_processor()], __ATOMIC_RELAXED) ? 0 : 1;
}

// Nothing to set up: the Pal calls work on the global lock, which is initialised statically. An
// OS_ReleasePalHwSpinLock therefore also ends a hold begun with OS_int_global_disable.
int OS_InitializePalHwSpinLock(void) { return 0; }
void OS_AcquirePalHwSpinLock(void) { OS_int_global_disable(); }
void OS_ReleasePalHwSpinLock(void) { OS_int_global_enable(); }
u32 OS_PalHwSpinLock_status_get(void) { return OS_interrupt_status_get(); }

// Must not run on a record in use, since it sets the word to free whoever holds it.
void OS_InitializeSpinLock(OS_spinlock* lock) {
  lock->lock = 1;
  lock->owner = OS_SPINLOCK_NO_OWNER;
  lock->caller = 0;
  lock->saved_flags = 0;
  for (u32& h : lock->held) h = 0;
  lock->saved_flags_restore = 0;
}

void OS_AcquireSpinLock(OS_spinlock* lock) {
  u32 cpu = this_processor();
  if (__atomic_load_n(&lock->held[cpu], __ATOMIC_RELAXED)) return;
  take_word(lock);
  lock->owner = cpu;
  lock->caller = reinterpret_cast<u64>(__builtin_return_address(0));
  lock->saved_flags = 0;
  __atomic_store_n(&lock->held[cpu], 1u, __ATOMIC_RELAXED);
}

void OS_ReleaseSpinLock(OS_spinlock* lock) {
  u32 cpu = this_processor();
  if (!__atomic_load_n(&lock->held[cpu], __ATOMIC_RELAXED)) return;
  __atomic_store_n(&lock->held[cpu], 0u, __ATOMIC_RELAXED);
  lock->saved_flags_restore = lock->saved_flags;
  release_word(lock);
}

u32 OS_AtomicDwordIncrement(u32* value) { return __atomic_add_fetch(value, 1u, __ATOMIC_SEQ_CST); }
u32 OS_AtomicDwordDecrement(u32* value) { return __atomic_sub_fetch(value, 1u, __ATOMIC_SEQ_CST); }
// Returns the value after the addition: 5 with an addend of 3 gives 8.
u32 OS_AtomicDwordExchangeAdd(u32* value, u32 addend) { return __atomic_add_fetch(value, addend, __ATOMIC_SEQ_CST); }
