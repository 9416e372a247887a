// Wait queues, completions and semaphores, on the platform's task states.
#include "kernel/completion.h"
#include "kernel/errno.h"
#include "kernel/semaphore.h"
#include "kernel/timer.h"
#include "kernel/wait.h"
#include "zkplat/threads.h"

namespace zkplat {
// Defined in threads.cpp and declared here by hand, so a change of its signature has to be made in
// both places.
int try_wake_mode(ThreadRecord* rec, unsigned mode);
}

// Gives 1 if the task slept in a state that mode covers and was made runnable, 0 if it was running
// already. The queue walk relies on that 0 to pass over waiters somebody else has woken.
int default_wake_function(wait_queue_t* wait, unsigned mode, int, void*) {
  return zkplat::try_wake_mode(static_cast<zkplat::ThreadRecord*>(wait->task->plat), mode);
}

// Unlinks the entry only when this call did the waking, under the queue lock its caller holds. The
// entry is left as an empty list, which prepare_to_wait and finish_wait test for.
int autoremove_wake_function(wait_queue_t* wait, unsigned mode, int flags, void* key) {
  int ret = default_wake_function(wait, mode, flags, key);
  if (ret) list_del_init(&wait->task_list);
  return ret;
}

void init_waitqueue_head(wait_queue_head_t* q) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

// This pair takes no lock: the caller holds q->lock, as wait_common and down_common do.
void __add_wait_queue_tail(wait_queue_head_t* q, wait_queue_t* wait) { list_add_tail(&wait->task_list, &q->task_list); }
void __remove_wait_queue(wait_queue_head_t*, wait_queue_t* wait) { list_del_init(&wait->task_list); }

// Non-exclusive entries go to the head and exclusive ones to the tail, so a walk reaches the
// former before the count of exclusive wakes can end it.
void add_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock(&q->lock);
  list_add(&wait->task_list, &q->task_list);
  spin_unlock(&q->lock);
}

void add_wait_queue_exclusive(wait_queue_head_t* q, wait_queue_t* wait) {
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock(&q->lock);
  list_add_tail(&wait->task_list, &q->task_list);
  spin_unlock(&q->lock);
}

void remove_wait_queue(wait_queue_head_t* q, wait_queue_t* wait) {
  spin_lock(&q->lock);
  list_del_init(&wait->task_list);
  spin_unlock(&q->lock);
}

// Entry and state are both set under q->lock, so a waker that takes the lock later finds a sleeper
// to wake. The caller tests its condition after this call: a wake that comes before schedule()
// sets the state back to running, and schedule() returns at once. An entry still queued is not
// linked twice when a loop calls this again.
void prepare_to_wait(wait_queue_head_t* q, wait_queue_t* wait, int state) {
  wait->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock(&q->lock);
  if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
  set_current_state(state);
  spin_unlock(&q->lock);
}

void prepare_to_wait_exclusive(wait_queue_head_t* q, wait_queue_t* wait, int state) {
  wait->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock(&q->lock);
  if (list_empty(&wait->task_list)) list_add_tail(&wait->task_list, &q->task_list);
  set_current_state(state);
  spin_unlock(&q->lock);
}

// The state goes back first, so a waker arriving now gets 0 for this task and goes on to the next
// exclusive waiter.
void finish_wait(wait_queue_head_t* q, wait_queue_t* wait) {
  set_current_state(TASK_RUNNING);
  spin_lock(&q->lock);
  if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
  spin_unlock(&q->lock);
}

// The caller holds q->lock. Only exclusive entries that were really woken count against
// nr_exclusive: with 1 the walk ends at the first of them, with 0 the count goes to -1 and on
// down, so everyone is woken.
void __wake_up_locked(wait_queue_head_t* q, unsigned mode, int nr_exclusive) {
  list_head* pos = q->task_list.next;
  while (pos != &q->task_list) {
    // Read before func runs, since func may unlink the entry and leave it pointing at itself.
    list_head* next = pos->next;
    wait_queue_t* w = container_of(pos, wait_queue_t, task_list);
    unsigned flags = w->flags;
    if (w->func(w, mode, 0, nullptr) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
    pos = next;
  }
}

void __wake_up(wait_queue_head_t* q, unsigned mode, int nr_exclusive, void*) {
  spin_lock(&q->lock);
  __wake_up_locked(q, mode, nr_exclusive);
  spin_unlock(&q->lock);
}

int waitqueue_active(wait_queue_head_t* q) { return !list_empty(&q->task_list); }

// ---------------------------------------------------------------------------
// Completions

void init_completion(struct completion* x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}

void complete(struct completion* x) {
  spin_lock(&x->wait.lock);
  // The value ~0u marks complete_all; counting past it would wrap to 0 and lose the completion.
  if (x->done != ~0u) x->done++;
  __wake_up_locked(&x->wait, TASK_NORMAL, 1);
  spin_unlock(&x->wait.lock);
}

void complete_all(struct completion* x) {
  spin_lock(&x->wait.lock);
  x->done = ~0u;
  __wake_up_locked(&x->wait, TASK_NORMAL, 0);
  spin_unlock(&x->wait.lock);
}

// Returns 0 on timeout, else the jiffies left, at least 1. The state is set before the lock is
// dropped and complete() needs that lock, so a completion between the test of done and the sleep
// still wakes the task.
static long wait_common(struct completion* x, long timeout, int state) {
  spin_lock(&x->wait.lock);
  if (!x->done) {
    DECLARE_WAITQUEUE(wait, get_current());
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_tail(&x->wait, &wait);
    do {
      set_current_state(state);
      spin_unlock(&x->wait.lock);
      timeout = schedule_timeout(timeout);
      spin_lock(&x->wait.lock);
    } while (!x->done && timeout);
    // The entry lives on this stack frame, so it has to leave the queue on both the success and
    // the timeout path.
    __remove_wait_queue(&x->wait, &wait);
    set_current_state(TASK_RUNNING);
    if (!x->done) {
      spin_unlock(&x->wait.lock);
      return timeout;
    }
  }
  if (x->done != ~0u) x->done--;
  spin_unlock(&x->wait.lock);
  // A completion that arrives as the last jiffy runs out leaves timeout at 0; 1 is returned so
  // that it does not read as a timeout.
  return timeout ? timeout : 1;
}

void wait_for_completion(struct completion* x) {
  wait_common(x, static_cast<long>(MAX_SCHEDULE_TIMEOUT), TASK_UNINTERRUPTIBLE);
}
unsigned long wait_for_completion_timeout(struct completion* x, unsigned long timeout) {
  return static_cast<unsigned long>(wait_common(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}
// The wait looks at no signal, so it ends with the completion and the result is 0.
long wait_for_completion_interruptible(struct completion* x) {
  wait_common(x, static_cast<long>(MAX_SCHEDULE_TIMEOUT), TASK_INTERRUPTIBLE);
  return 0;
}
long wait_for_completion_interruptible_timeout(struct completion* x, unsigned long timeout) {
  return wait_common(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

int try_wait_for_completion(struct completion* x) {
  spin_lock(&x->wait.lock);
  int ret = 0;
  if (x->done) {
    if (x->done != ~0u) x->done--;
    ret = 1;
  }
  spin_unlock(&x->wait.lock);
  return ret;
}

int completion_done(struct completion* x) {
  spin_lock(&x->wait.lock);
  int ret = x->done != 0;
  spin_unlock(&x->wait.lock);
  return ret;
}

// ---------------------------------------------------------------------------
// Semaphores

void sema_init(struct semaphore* sem, int val) {
  sem->count = val;
  sem->sleepers = 0;
  init_waitqueue_head(&sem->wait);
}

// Returns 0 with one unit taken, or -ETIMEDOUT with none. A woken waiter tests count again,
// because another caller may have taken the unit through the fast path first; it then sleeps on
// with what is left of its timeout.
static int down_common(struct semaphore* sem, int state, long timeout) {
  spin_lock(&sem->wait.lock);
  if (sem->count > 0) {
    sem->count--;
    spin_unlock(&sem->wait.lock);
    return 0;
  }
  DECLARE_WAITQUEUE(wait, get_current());
  wait.flags |= WQ_FLAG_EXCLUSIVE;
  __add_wait_queue_tail(&sem->wait, &wait);
  sem->sleepers++;
  int ret = 0;
  for (;;) {
    if (sem->count > 0) {
      sem->count--;
      break;
    }
    // Tested after count, so a unit that comes just as time runs out is still taken. A timeout of
    // 0 with no unit fails without sleeping.
    if (!timeout) {
      ret = -ETIMEDOUT;
      break;
    }
    set_current_state(state);
    spin_unlock(&sem->wait.lock);
    timeout = schedule_timeout(timeout);
    spin_lock(&sem->wait.lock);
  }
  sem->sleepers--;
  __remove_wait_queue(&sem->wait, &wait);
  set_current_state(TASK_RUNNING);
  spin_unlock(&sem->wait.lock);
  return ret;
}

void down(struct semaphore* sem) {
  down_common(sem, TASK_UNINTERRUPTIBLE, static_cast<long>(MAX_SCHEDULE_TIMEOUT));
}
int down_interruptible(struct semaphore* sem) {
  return down_common(sem, TASK_INTERRUPTIBLE, static_cast<long>(MAX_SCHEDULE_TIMEOUT));
}
int down_timeout(struct semaphore* sem, long t) { return down_common(sem, TASK_UNINTERRUPTIBLE, t); }

// Returns 0 when the unit was taken and 1 when not, the reverse of spin_trylock.
int down_trylock(struct semaphore* sem) {
  spin_lock(&sem->wait.lock);
  int ret = 1;
  if (sem->count > 0) {
    sem->count--;
    ret = 0;
  }
  spin_unlock(&sem->wait.lock);
  return ret;
}

// The unit is added to count, not handed to the woken task. Two calls in a row wake two waiters:
// the first is already running by the second walk, so it does not count there.
void up(struct semaphore* sem) {
  spin_lock(&sem->wait.lock);
  sem->count++;
  __wake_up_locked(&sem->wait, TASK_NORMAL, 1);
  spin_unlock(&sem->wait.lock);
}
