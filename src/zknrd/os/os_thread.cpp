// Threads, event slots, mailboxes, mutexes and semaphores.
#include "kernel/errno.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "zk_nrd/zknrd_pci.h"

OS_thread task[OS_MAX_TASKS];
u8 num_tasks;
u8 thread_num;
u32 threads_should_stop;

struct completion OS_thread_event[OS_MAX_EVENT_SLOTS];
u8 OS_num_thread_events;
u8 OS_num_event_groups;
struct completion OS_thread_mailbox[OS_MAX_MAILBOXES];
void* OS_thread_mailbox_msg[OS_MAX_MAILBOXES];
u8 OS_num_thread_mailboxes;
OS_mutex* mutex_active_head;

namespace {

// Every thread made here runs its entry through a trampoline that marks its
// end, so that the stop can wait for the threads before it frees what they
// use.
struct thread_start {
  OS_thread* thread;
  void (*entry)(u32);
  u32 input;
  u32 in_use;
  u32 started;  // a thread never started never runs: nothing to wait for
  struct completion exited;
};
thread_start starts[OS_MAX_TASKS + 8];
u32 starts_used;

void start(thread_start* s, struct task_struct* t) {
  __atomic_store_n(&s->started, 1u, __ATOMIC_SEQ_CST);
  wake_up_process(t);
}

thread_start* start_of(const OS_thread* thread) {
  for (u32 i = 0; i < starts_used; ++i)
    if (starts[i].thread == thread) return &starts[i];
  return nullptr;
}

int trampoline(void* arg) {
  auto* s = static_cast<thread_start*>(arg);
  s->entry(s->input);
  complete(&s->exited);
  return 0;
}

}  // namespace

int OS_thread_create(OS_thread* thread, const char* name, void (*entry)(u32), u32 entry_input, void*, u32, u32, u32, u32,
                     u32 auto_start) {
  if (starts_used >= sizeof starts / sizeof starts[0]) {
    printk("kthread_create failed\n");
    return OS_FAILURE;
  }
  thread_start* s = &starts[starts_used];
  s->thread = thread;
  s->entry = entry;
  s->input = entry_input;
  s->started = 0;
  init_completion(&s->exited);
  struct task_struct* t = kthread_create(trampoline, s, "(void *)entry_function");
  if (IS_ERR(t) || !t) {
    printk("kthread_create failed\n");
    return OS_FAILURE;
  }
  s->in_use = 1;
  ++starts_used;
  ++thread_num;
  printk("In OS_thread_create, thread %s created\n", name);
  vmk_Strncpy(thread->name, name, sizeof thread->name - 1);
  thread->name[sizeof thread->name - 1] = 0;
  thread->self = thread;
  __atomic_store_n(&thread->handle, t, __ATOMIC_SEQ_CST);
  // A task may be resumed by another that runs before this one is made.
  if (auto_start || __atomic_load_n(&thread->resume_pending, __ATOMIC_SEQ_CST)) start(s, t);
  return OS_SUCCESS;
}

int OS_thread_resume(OS_thread* thread) {
  if (!thread) return OS_SUCCESS;
  struct task_struct* t = __atomic_load_n(&thread->handle, __ATOMIC_SEQ_CST);
  if (!t) {
    __atomic_store_n(&thread->resume_pending, 1u, __ATOMIC_SEQ_CST);
    t = __atomic_load_n(&thread->handle, __ATOMIC_SEQ_CST);
  }
  if (t) {
    if (thread_start* s = start_of(thread))
      start(s, t);
    else
      wake_up_process(t);
  }
  return OS_SUCCESS;
}

OS_thread* OS_thread_identify(void) {
  if (in_irq()) return nullptr;
  struct task_struct* me = get_current();
  for (u32 i = 0; i < OS_MAX_TASKS; ++i)
    if (task[i].handle == me) return &task[i];
  return nullptr;
}

namespace {

bool has_ended(thread_start* s) {
  return !s->in_use || !__atomic_load_n(&s->started, __ATOMIC_SEQ_CST) || completion_done(&s->exited);
}

// After the grace, a thread still to end is waited for while it is runnable
// (it has been woken and ends as soon as it has a processor) or another has
// just ended; one that has slept through this many ticks in a row is taken
// to be stuck. The whole wait after the grace has a bound of its own.
constexpr u32 kQuietTicks = 100;
constexpr u32 kMaxExtraTicks = 6000;

}  // namespace

int OS_threads_wait_exit(u32 ticks) {
  unsigned long deadline = jiffies + ticks;
  for (u32 i = 0; i < starts_used; ++i) {
    if (has_ended(&starts[i])) continue;
    long left = static_cast<long>(deadline - jiffies);
    if (left < 1) break;
    if (wait_for_completion_timeout(&starts[i].exited, static_cast<unsigned long>(left)))
      complete(&starts[i].exited);  // the mark stays for has_ended and later waits
  }
  // Firmware time is not the time a thread needs to be scheduled: at a high
  // clock scale the grace can pass before the woken threads have run at
  // all. Check again before giving up.
  u32 alive_before = OS_threads_alive();
  for (u32 quiet = 0, extra = 0; alive_before && quiet < kQuietTicks && extra < kMaxExtraTicks; ++extra) {
    bool runnable = false;
    for (u32 i = 0; i < starts_used; ++i) {
      if (has_ended(&starts[i])) continue;
      struct task_struct* t = __atomic_load_n(&starts[i].thread->handle, __ATOMIC_SEQ_CST);
      runnable = runnable || !t || __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING;
    }
    u32 alive = OS_threads_alive();
    quiet = runnable || alive < alive_before ? 0 : quiet + 1;
    alive_before = alive;
    if (alive) schedule_timeout_uninterruptible(1);
  }
  return OS_threads_alive() == 0;
}

u32 OS_threads_alive(void) {
  u32 n = 0;
  for (u32 i = 0; i < starts_used; ++i)
    if (!has_ended(&starts[i])) ++n;
  return n;
}

int OS_thread_started(const OS_thread* thread) {
  thread_start* s = start_of(thread);
  return s && __atomic_load_n(&s->started, __ATOMIC_SEQ_CST);
}

// A tick given to whatever else wants the processor; when nothing does, the
// tick passes at once whatever the pace of idle time.
int OS_thread_relinquish(void) {
  schedule_timeout_yield(1);
  return OS_SUCCESS;
}

int OS_sleep(u32 ticks) {
  long left = static_cast<long>(ticks);
  while (left > 0) left = schedule_timeout_interruptible(left);
  return OS_SUCCESS;
}

void OS_StallExecution(u32 microseconds) {
  // Short stalls, stalls where sleeping is not allowed (interrupt or timer
  // context, or with the global lock held), and stalls on boards without a
  // SAS adapter spin; the rest sleep whole ticks, at least as long as asked.
  if (microseconds <= 100 || !found_sas_adapter || in_interrupt() || !OS_interrupt_status_get()) {
    vmk_DelayUsecs(microseconds);
    return;
  }
  OS_sleep((microseconds + 9999) / 10000);
}

// ---------------------------------------------------------------------------
// Event slots and mailboxes

int OS_event_flags_create(u32* group, const char*) {
  if (OS_num_thread_events == 0) {
    for (u32 i = 0; i < OS_NUM_EVENT_SLOTS; ++i) init_completion(&OS_thread_event[i]);
    OS_num_thread_events = OS_NUM_EVENT_SLOTS;
  }
  if (group) *group = OS_num_event_groups;
  ++OS_num_event_groups;
  return OS_SUCCESS;
}

int OS_event_flags_set(u32*, u32 slot, u32) {
  if (slot < OS_num_thread_events) complete(&OS_thread_event[slot]);
  return OS_SUCCESS;
}

int OS_event_flags_get(u32*, u32 slot, u32, u32* actual_flags, u32 timeout) {
  if (slot >= OS_NUM_EVENT_SLOTS || slot >= OS_num_thread_events) {
    printk("%s: invalid requested_flags ask for %d\n", __func__, slot);
    return OS_NO_EVENTS;
  }
  if (timeout == 0 || timeout == OS_WAIT_FOREVER) {
    wait_for_completion(&OS_thread_event[slot]);
  } else {
    // The unit of the time-out is 100 ms: ten ticks.
    if (wait_for_completion_interruptible_timeout(&OS_thread_event[slot], 10ul * timeout) <= 0) return OS_NO_EVENTS;
  }
  if (actual_flags) *actual_flags = slot;
  return OS_SUCCESS;
}

int OS_queue_create(u32* mailbox_number, const char* name, u32, void* buffer, u32) {
  if (OS_num_thread_mailboxes >= OS_MAX_MAILBOXES) return OS_FAILURE;
  u32 n = OS_num_thread_mailboxes++;
  init_completion(&OS_thread_mailbox[n]);
  OS_thread_mailbox_msg[n] = buffer;
  *mailbox_number = n;
  printk("OS_queue_create for %s successful, mailbox_number is %d, msgid is %x\n", name, n, n);
  return OS_SUCCESS;
}

int OS_queue_send(u32 mailbox_number, void*, u32) {
  if (mailbox_number >= OS_num_thread_mailboxes) return OS_FAILURE;
  complete(&OS_thread_mailbox[mailbox_number]);
  return OS_SUCCESS;
}

int OS_queue_receive(u32 mailbox_number, void*, u32) {
  if (mailbox_number >= OS_num_thread_mailboxes) return OS_FAILURE;
  wait_for_completion(&OS_thread_mailbox[mailbox_number]);
  return OS_SUCCESS;
}

int OS_thread_stop(void) {
  printk("nrd: OS_thread_stop: Setting threads_should_stop flag\n");
  __atomic_store_n(&threads_should_stop, 1u, __ATOMIC_SEQ_CST);
  for (u32 i = 0; i < OS_num_thread_events; ++i) complete(&OS_thread_event[i]);
  for (u32 i = 0; i < OS_num_thread_mailboxes; ++i) complete(&OS_thread_mailbox[i]);
  return OS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Mutexes and semaphores

int OS_mutex_create(OS_mutex* mutex, const char*) {
  auto* s = static_cast<struct semaphore*>(kmalloc(sizeof(struct semaphore), GFP_KERNEL));
  if (!s) {
    printk("Error, unable to create mutex.\n");
    if (mutex) mutex->sem = nullptr;
    return OS_FAILURE;
  }
  sema_init(s, 1);
  mutex->sem = s;
  mutex->prev = nullptr;
  mutex->next = mutex_active_head;
  if (mutex_active_head) mutex_active_head->prev = mutex;
  mutex_active_head = mutex;
  return OS_SUCCESS;
}

int OS_mutex_get(OS_mutex* mutex, u32 wait_option) {
  if (!mutex || !mutex->sem) {
    printk("<4>zkcv: Cannot get mutex\n");
    return OS_FAILURE;
  }
  if (wait_option == 0) return down_trylock(mutex->sem) == 0 ? OS_SUCCESS : OS_FAILURE;
  if (wait_option == OS_WAIT_FOREVER) {
    down(mutex->sem);
    return OS_SUCCESS;
  }
  for (u32 attempt = 0; attempt < wait_option; ++attempt) {
    if (down_trylock(mutex->sem) == 0) return OS_SUCCESS;
    OS_sleep(1);
  }
  return OS_NO_EVENTS;
}

int OS_mutex_put(OS_mutex* mutex) {
  if (!mutex || !mutex->sem) {
    printk("<4>zkcv: Cannot put mutex\n");
    return OS_SUCCESS;
  }
  up(mutex->sem);
  return OS_SUCCESS;
}

static void unlink_mutex(OS_mutex* mutex) {
  if (mutex->prev) mutex->prev->next = mutex->next;
  if (mutex->next) mutex->next->prev = mutex->prev;
  if (mutex_active_head == mutex) mutex_active_head = mutex->next;
  mutex->next = mutex->prev = nullptr;
}

int OS_mutex_delete(OS_mutex* mutex) {
  if (!mutex || !mutex->sem) return OS_FAILURE;
  unlink_mutex(mutex);
  kfree(mutex->sem);
  mutex->sem = nullptr;
  return OS_SUCCESS;
}

void rm_mutex(void) {
  while (mutex_active_head) {
    OS_mutex* m = mutex_active_head;
    unlink_mutex(m);
    kfree(m->sem);
    m->sem = nullptr;
  }
}

int OS_semaphore_create(OS_semaphore* sem, const char*, u32 initial_count) {
  auto* s = static_cast<struct semaphore*>(kmalloc(sizeof(struct semaphore), GFP_KERNEL));
  if (!s) {
    printk("zkcv: Error, unable to create semaphore.\n");
    if (sem) sem->sem = nullptr;
    return OS_FAILURE;
  }
  sema_init(s, static_cast<int>(initial_count));
  sem->sem = s;
  return OS_SUCCESS;
}

int OS_semaphore_get(OS_semaphore* sem, u32 wait_option) {
  if (!sem || !sem->sem) return OS_FAILURE;
  if (wait_option == 0) return down_trylock(sem->sem);
  if (wait_option == 1) return down_interruptible(sem->sem);
  printk("zkcv: Error unrecognized semaphore wait option.\n");
  return OS_FAILURE;
}

int OS_semaphore_put(OS_semaphore* sem) {
  if (sem && sem->sem) up(sem->sem);
  return OS_SUCCESS;
}

int OS_semaphore_delete(OS_semaphore* sem) {
  if (sem && sem->sem) {
    kfree(sem->sem);
    sem->sem = nullptr;
  }
  return OS_SUCCESS;
}

// Stubs kept for the interface.
void check_offsets(void) {}
void OS_semaphore_prioritize(OS_semaphore*) {}
int OS_mutex_info_get(OS_mutex*) { return 0; }
int OS_mutex_prioritize(OS_mutex*) { return 0; }
int OS_semaphore_info_get(OS_semaphore*) {
  printk("%s: needs defined\n", __func__);
  return 0;
}
int OS_byte_pool_info_get(OS_byte_pool*) {
  printk("In OS_byte_pool_info_get stub\n");
  return 0;
}
int OS_thread_suspend(OS_thread*) {
  printk("In OS_thread_suspend\n");
  return 0;
}
int OS_thread_info_get(OS_thread*) {
  printk("In OS_thread_info_get\n");
  return 0;
}
void rtos_info(void) { printk("\n"); }
