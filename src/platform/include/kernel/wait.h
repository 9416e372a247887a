// Wait queues, as the kernel has them: a waiter adds itself, sets its task
// state, tests its condition and calls schedule(); a waker calls wake_up.
#pragma once

#include "kernel/sched.h"
#include "kernel/spinlock.h"

// Lets threads sleep on a condition until whoever changes it wakes them. Each waiter is a
// wait_queue_t linked into a head's list, with func as its wake hook. The waiter sets its state
// before it tests the condition, and leaves through finish_wait once the condition holds.
struct wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t* wait, unsigned mode, int flags, void* key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_t {
  unsigned flags;
  struct task_struct* task;
  wait_queue_func_t func;
  list_head task_list;
};

struct wait_queue_head_t {
  spinlock_t lock;
  list_head task_list;
};

int default_wake_function(wait_queue_t* wait, unsigned mode, int flags, void* key);
int autoremove_wake_function(wait_queue_t* wait, unsigned mode, int flags, void* key);

#define DEFINE_WAIT(name) \
  wait_queue_t name = {0, get_current(), autoremove_wake_function, {&(name).task_list, &(name).task_list}}
// The links start null, unlike the self-linked ones of DEFINE_WAIT, so the entry has to be added
// to a queue before list_del_init can run on it.
#define DECLARE_WAITQUEUE(name, tsk) \
  wait_queue_t name = {0, (tsk), default_wake_function, {nullptr, nullptr}}

void init_waitqueue_head(wait_queue_head_t* q);
void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_t* wait);
void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
// Callers of the double-underscore forms hold q->lock.
void __add_wait_queue_tail(wait_queue_head_t* q, wait_queue_t* wait);
void __remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait);
// wait_event calls this on each pass before testing the condition. Were the state set after the
// test, it could overwrite a wake that came in between, and schedule() would sleep through it.
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_t* wait, int state);
// The entry in wait_event lives on the stack, so it must be off the queue before that scope ends.
void finish_wait(wait_queue_head_t* q, wait_queue_t* wait);
void __wake_up(wait_queue_head_t* q, unsigned mode, int nr_exclusive, void* key);
void __wake_up_locked(wait_queue_head_t* q, unsigned mode, int nr_exclusive);
int waitqueue_active(wait_queue_head_t* q);

#define wake_up(q) __wake_up((q), TASK_NORMAL, 1, nullptr)
#define wake_up_all(q) __wake_up((q), TASK_NORMAL, 0, nullptr)
// Mode 1 does not include state 2, in which wait_event sleeps; wake_up passes 3, which covers
// both.
#define wake_up_interruptible(q) __wake_up((q), TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(q) __wake_up((q), TASK_INTERRUPTIBLE, 0, nullptr)

// Sleeps until cond holds; wake_up on q makes it look again.
#define wait_event(q, cond)                               \
  do {                                                    \
    if (cond) break;                                      \
    DEFINE_WAIT(__wait);                                  \
    for (;;) {                                            \
      prepare_to_wait(&(q), &__wait, TASK_UNINTERRUPTIBLE); \
      if (cond) break;                                    \
      schedule();                                         \
    }                                                     \
    finish_wait(&(q), &__wait);                           \
  } while (0)
