// Counting completions: every complete() lets one wait pass, even when it
// came before the wait.
#pragma once

#include "kernel/wait.h"

struct completion {
  unsigned done;
  wait_queue_head_t wait;
};

void init_completion(struct completion* x);
#define INIT_COMPLETION(x) ((x).done = 0)
void complete(struct completion* x);
void complete_all(struct completion* x);
void wait_for_completion(struct completion* x);
// > 0 jiffies left when completed, 0 on time-out (never interrupted here).
unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout);
long wait_for_completion_interruptible(struct completion* x);
long wait_for_completion_interruptible_timeout(struct completion* x, unsigned long timeout);
int try_wait_for_completion(struct completion* x);
int completion_done(struct completion* x);
