// The OS layer: the small real-time kernel interface the firmware is written
// against (threads, event slots, mailboxes, mutexes, semaphores, the tick and
// timers, the byte pool), carried out on the platform's kernel threads,
// completions, wait queues and timers. It also owns the global lock that
// guards all firmware state and the tick count that is the firmware's clock.
//
// Status returns: OS_SUCCESS, OS_FAILURE (all ones), OS_NO_EVENTS (a wait
// that timed out or found the slot or mutex unavailable).
#pragma once

#include "kernel/completion.h"
#include "kernel/semaphore.h"
#include "kernel/sched.h"
#include "kernel/timer.h"
#include "kernel/types.h"

enum : int {
  OS_SUCCESS = 0,
  OS_FAILURE = -1,
  OS_NO_EVENTS = 26,
};

enum : u32 {
  OS_MAX_TASKS = 7,
  OS_MAX_EVENT_SLOTS = 32,
  OS_NUM_EVENT_SLOTS = 18,  // slots 0-17 are the ones ever initialised
  OS_MAX_MAILBOXES = 16,
  OS_MAX_PROCESSORS = 128,
  OS_WAIT_FOREVER = 0xFFFFFFFFu,
  OS_TICKS_PER_SECOND = 100,
};

// Event slots in use.
enum OS_event_slot : u32 {
  EVENT_SLOT_PARSE = 0,
  EVENT_SLOT_WRITE_CACHE_SPACE = 1,
  EVENT_SLOT_CACHE_WAIT = 2,
  EVENT_SLOT_CMPLT = 4,
  EVENT_SLOT_PAL_EVENT = 12,
  EVENT_SLOT_ERROR = 14,
  EVENT_SLOT_I2C_DONE = 16,
  EVENT_SLOT_IDLE = 17,
};

// ---------------------------------------------------------------------------
// Locks

// The spinlock record of the global lock and of the I/O path's spinlocks.
struct OS_spinlock {
  u32 lock;                          // 1 free; taken by atomic decrement
  u32 owner;                         // taker's processor, 0xBADC0DED when free
  u64 caller;                        // return address of the last taker
  u64 saved_flags;
  u32 held[OS_MAX_PROCESSORS];       // 1 while that processor holds it
  u64 saved_flags_restore;
};
constexpr u32 OS_SPINLOCK_NO_OWNER = 0xBADC0DEDu;

extern OS_spinlock nrd_lock;
extern OS_spinlock* nrd_lock_addr;
extern u32 nested_lock_count[OS_MAX_PROCESSORS];
extern u64 spin_lock_flags[OS_MAX_PROCESSORS];

void OS_int_global_disable(void);
void OS_int_global_enable(void);
void OS_interrupt_control(u32 flag, u32 processor);
// Takes the global lock only if it is free (or already this processor's):
// 1 when held on return, 0 when another holds it. Never spins.
u32 OS_int_global_try_disable(void);
// 1 when this processor does NOT hold the global lock.
u32 OS_interrupt_status_get(void);
int OS_InitializePalHwSpinLock(void);
void OS_AcquirePalHwSpinLock(void);
void OS_ReleasePalHwSpinLock(void);
u32 OS_PalHwSpinLock_status_get(void);
void OS_InitializeSpinLock(OS_spinlock* lock);
void OS_AcquireSpinLock(OS_spinlock* lock);
void OS_ReleaseSpinLock(OS_spinlock* lock);
u32 OS_AtomicDwordIncrement(u32* value);
u32 OS_AtomicDwordDecrement(u32* value);
u32 OS_AtomicDwordExchangeAdd(u32* value, u32 addend);

// Takes the global lock unless this processor holds it; the guard releases
// it only if it took it. For code that may run with or without the lock.
struct OS_global_lock_guard {
  bool taken;
  OS_global_lock_guard() : taken(OS_interrupt_status_get() != 0) {
    if (taken) OS_int_global_disable();
  }
  ~OS_global_lock_guard() {
    if (taken) OS_int_global_enable();
  }
  OS_global_lock_guard(const OS_global_lock_guard&) = delete;
  OS_global_lock_guard& operator=(const OS_global_lock_guard&) = delete;
};

// ---------------------------------------------------------------------------
// Threads

struct OS_thread {
  char name[32];
  struct task_struct* handle;
  OS_thread* self;
  u32 resume_pending;  // resumed before it was created: start it at creation
};

extern OS_thread task[OS_MAX_TASKS];
extern u8 num_tasks;
extern u8 thread_num;
extern u32 threads_should_stop;

int OS_thread_create(OS_thread* thread, const char* name, void (*entry)(u32), u32 entry_input, void* stack_start,
                     u32 stack_size, u32 priority, u32 preempt_threshold, u32 time_slice, u32 auto_start);
int OS_thread_resume(OS_thread* thread);
OS_thread* OS_thread_identify(void);
int OS_thread_relinquish(void);
int OS_sleep(u32 ticks);
void OS_StallExecution(u32 microseconds);
// Waits until every started thread made by OS_thread_create has returned:
// `ticks` of grace, then on while a thread still to end is runnable or
// threads keep ending (a thread woken at the end of the grace may not have
// had a processor yet). 1 when all have returned; a thread that sleeps
// through the grace and a second beyond it is left, and 0 returned.
int OS_threads_wait_exit(u32 ticks);
u32 OS_threads_alive(void);
// True once the thread has been started (at creation or by a resume).
int OS_thread_started(const OS_thread* thread);

// Event slots and mailboxes.
extern struct completion OS_thread_event[OS_MAX_EVENT_SLOTS];
extern u8 OS_num_thread_events;
extern u8 OS_num_event_groups;
extern struct completion OS_thread_mailbox[OS_MAX_MAILBOXES];
extern void* OS_thread_mailbox_msg[OS_MAX_MAILBOXES];
extern u8 OS_num_thread_mailboxes;

int OS_event_flags_create(u32* group, const char* name);
int OS_event_flags_set(u32* group, u32 slot, u32 option);
int OS_event_flags_get(u32* group, u32 slot, u32 get_option, u32* actual_flags, u32 timeout);
int OS_queue_create(u32* mailbox_number, const char* name, u32 message_size, void* buffer, u32 buffer_size);
int OS_queue_send(u32 mailbox_number, void* message, u32 option);
int OS_queue_receive(u32 mailbox_number, void* buffer, u32 option);
int OS_thread_stop(void);

// Mutexes and semaphores.
struct OS_mutex {
  struct semaphore* sem;
  OS_mutex* next;
  OS_mutex* prev;
};
struct OS_semaphore {
  struct semaphore* sem;
};
extern OS_mutex* mutex_active_head;

int OS_mutex_create(OS_mutex* mutex, const char* name);
int OS_mutex_get(OS_mutex* mutex, u32 wait_option);
int OS_mutex_put(OS_mutex* mutex);
int OS_mutex_delete(OS_mutex* mutex);
void rm_mutex(void);
int OS_semaphore_create(OS_semaphore* sem, const char* name, u32 initial_count);
int OS_semaphore_get(OS_semaphore* sem, u32 wait_option);
int OS_semaphore_put(OS_semaphore* sem);
int OS_semaphore_delete(OS_semaphore* sem);

// ---------------------------------------------------------------------------
// Timers and time

struct OS_timer {
  u8 in_use;
  void (*function)(unsigned long);
  unsigned long argument;
  struct timer_list timer;
  u32 period;
  void (*callback)(u32);
};

extern u32 tmr_running;
extern u32 ticks_count_down;
extern OS_timer* timer_tick_timer_ptr;
extern u32 in_OS_Timer_Tick;
extern u32 total_time;

int OS_timer_create(OS_timer* timer, const char* name, void (*callback)(u32), u32 argument, u32 initial_ticks,
                    u32 period_ticks);
int OS_RequestTimerCall(OS_timer* timer, u32 microseconds);
int OS_timer_deactivate(OS_timer* timer);
u32 OS_time_get(void);
u32 OS_LP_Timer(void);
u32 OS_sys_time_get(void);
u32 ReadTBTimer(void);
struct OS_date_time {
  u16 year;
  u8 month, day, hour, minute, second;
};
int OS_time_get_rtc(OS_date_time* out);

// ---------------------------------------------------------------------------
// General memory: the byte pool and its emergency block pool.

struct OS_byte_pool {
  u8 type;
  char name[10];
  void* start;
  u32 size;
};

struct OS_block_header {
  s32 block_index;  // emergency-pool block, or -1 for virtual memory
  u32 size;         // what the caller asked for
  OS_block_header* next;
  OS_block_header* prev;
};
static_assert(sizeof(OS_block_header) == 24);

constexpr u32 OS_POOL_BLOCKS = 1200;
constexpr u32 OS_POOL_BLOCK_SIZE = 32768;

extern u8* byte_pool;
extern unsigned long* byte_pool_bits;
extern u32 byte_pool_created;
extern OS_block_header* dmo_head;
extern OS_block_header* dmo_tail;
extern u32 dmo_count;

int OS_byte_pool_create(OS_byte_pool* pool, const char* name, void* start, u32 size);
// 0 success, 1 failure. The first call makes the emergency block pool (once:
// concurrent first calls wait for it, and a pool that cannot be had is not
// tried again).
int OS_byte_allocate(OS_byte_pool* pool, void** out, u32 size);
// 0 success; OS_FAILURE for a pointer the pool did not hand out.
int OS_byte_free(void* ptr);
void free_dm(void);
void OS_free_byte_pool(void);

// ---------------------------------------------------------------------------
// Addresses, registers, printing

void* OS_phys_to_virt(u64 phys);
u64 OS_virt_to_phys(const void* virt);
u64 OS_GetPhysicalAddress(const void* virt);
u64 OS_SetCissBufferPhysAddr(const void* virt);
struct OS_buffer_entry {
  u64 address;
  u32 length;
};
void* OS_GetCissBufferVirtAddrBuffer(const OS_buffer_entry* entries, u32 count);
void OS_FreeCissBufferVirtAddrBuffer(void* virt, u32 count);
u32 OS_ReadRegisterUlong(const volatile void* address);
int OS_WriteRegisterUlong(volatile void* address, u32 value);
int linux_printk(const char* text);
void OS_DebugPrint(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Stubs kept for the interface.
void check_offsets(void);
void OS_semaphore_prioritize(OS_semaphore* sem);
int OS_mutex_info_get(OS_mutex* mutex);
int OS_mutex_prioritize(OS_mutex* mutex);
int OS_semaphore_info_get(OS_semaphore* sem);
int OS_byte_pool_info_get(OS_byte_pool* pool);
int OS_thread_suspend(OS_thread* thread);
int OS_thread_info_get(OS_thread* thread);
void rtos_info(void);
