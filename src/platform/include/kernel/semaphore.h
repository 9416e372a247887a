// Counting semaphores.
#pragma once

#include "kernel/wait.h"

struct semaphore {
  int count;
  int sleepers;
  wait_queue_head_t wait;
};

void sema_init(struct semaphore* sem, int val);
void down(struct semaphore* sem);
int down_interruptible(struct semaphore* sem);   // 0, or -EINTR (never here)
int down_trylock(struct semaphore* sem);         // 0 taken, 1 not
int down_timeout(struct semaphore* sem, long jiffies_timeout);  // 0 or -ETIME
void up(struct semaphore* sem);
