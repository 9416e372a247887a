// Kernel threads, the current task, sleeping and waking.
//
// Every thread the platform knows has a context: task (a kernel thread made
// by kthread_create), timer (timer callbacks), interrupt (interrupt handlers)
// or other (the host's own threads: probe, ioctl callers, tests). Sleeping in
// timer or interrupt context is a platform bug and stops the process.
#pragma once

#include "kernel/types.h"

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

#define MAX_SCHEDULE_TIMEOUT (~0ul >> 1)

struct task_struct {
  char comm[32];
  int pid;
  long state;   // TASK_* of the task, written by the task itself and by wakers
  void* plat;   // the platform's thread record
};

struct task_struct* get_current(void);
// `current`, as kernel code writes it: the calling thread's task.
struct zk_current_task {
  struct task_struct* operator->() const { return get_current(); }
  operator struct task_struct*() const { return get_current(); }
};
inline constexpr zk_current_task current{};
struct task_struct* vmklnx_GetCurrent(void);

// Creates a kernel thread that does not run until wake_up_process.
struct task_struct* vmklnx_kthread_create(int (*threadfn)(void* data), void* data, const char* namefmt, ...)
    __attribute__((format(printf, 3, 4)));
#define kthread_create vmklnx_kthread_create
int wake_up_process(struct task_struct* task);

void set_current_state_fn(long state);
#define set_current_state(s) set_current_state_fn(s)
#define __set_current_state(s) set_current_state_fn(s)

// Sleeps until woken (state back to TASK_RUNNING).
void schedule(void);
// Sleeps at most timeout jiffies; returns the jiffies left (0 on time-out).
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
// An interruptible sleep that only gives the processor up: once its end is
// the machine's next due time and nothing else runs, it ends at once,
// whatever the pace of idle time.
long schedule_timeout_yield(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);

// Busy waits on the platform clock (never sleep).
void vmk_DelayUsecs(u32 usecs);
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);

// Pre-emption off and on again (spinlocks do both): wakes made meanwhile
// reach their threads when it is on again.
void preempt_disable(void);
void preempt_enable(void);

// Contexts.
int in_irq(void);
int in_softirq(void);
int in_interrupt(void);
int signal_pending(struct task_struct* task);

// Pseudo processor number of the calling thread, below 128.
int raw_smp_processor_id(void);
#define smp_processor_id() raw_smp_processor_id()
#define NR_CPUS 128
// Number of processors the machine presents.
int smp_num_cpus_get(void);
#define smp_num_cpus (smp_num_cpus_get())
#define num_online_cpus() (smp_num_cpus_get())
void yield(void);
