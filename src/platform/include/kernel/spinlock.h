// Spinlocks and interrupt masking. Interrupt masking means nothing in user
// space: the interrupt thread simply blocks on the lock like any other thread.
// Locks spin briefly and then sleep in the host kernel.
#pragma once

#include "kernel/types.h"

struct spinlock_t {
  int word;        // 0 free, 1 held, 2 held with sleepers
  int owner_cpu;   // -1 when free
};

#define SPIN_LOCK_UNLOCKED {0, -1}
#define DEFINE_SPINLOCK(x) spinlock_t x = SPIN_LOCK_UNLOCKED

void spin_lock_init(spinlock_t* lock);
void spin_lock(spinlock_t* lock);
void spin_unlock(spinlock_t* lock);
int spin_trylock(spinlock_t* lock);
int spin_is_locked(spinlock_t* lock);

#define local_irq_save(flags) ((void)((flags) = 0))
#define local_irq_restore(flags) ((void)(flags))
#define local_irq_disable() ((void)0)
#define local_irq_enable() ((void)0)
#define local_save_flags(flags) ((void)((flags) = 0))
#define spin_lock_irqsave(lock, flags) \
  do {                                 \
    local_irq_save(flags);             \
    spin_lock(lock);                   \
  } while (0)
#define spin_unlock_irqrestore(lock, flags) \
  do {                                      \
    spin_unlock(lock);                      \
    local_irq_restore(flags);               \
  } while (0)
#define spin_lock_irq(lock) spin_lock(lock)
#define spin_unlock_irq(lock) spin_unlock(lock)
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)

// Pause inside a busy-wait loop; yields the processor now and then so that
// the holder of what is being waited for can run.
void cpu_relax(void);
