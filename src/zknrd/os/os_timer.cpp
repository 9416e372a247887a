// The 10 ms tick, one-shot timers and the firmware's notions of time.
#include "kernel/printk.h"
#include "os/os.h"

u32 tmr_running;
u32 ticks_count_down;
OS_timer* timer_tick_timer_ptr;
u32 in_OS_Timer_Tick;
u32 total_time;

namespace {

void OS_Timer_Tick(unsigned long) {
  OS_timer* t = timer_tick_timer_ptr;
  if (in_OS_Timer_Tick) {
    printk("OS_Timer_Tick: Already executing this function, but not yet done\n");
    return;
  }
  ++total_time;
  in_OS_Timer_Tick = 1;
  if (--ticks_count_down == 0) {
    ticks_count_down = t->period;
    if (t->callback) t->callback(0);
  }
  if (tmr_running) {
    int rc = __mod_timer(&t->timer, jiffies + 1);
    if (rc < 0) {
      printk("mod_timer failed, error is %x\n", rc);
      return;  // the guard stays set: the tick has stopped
    }
  }
  in_OS_Timer_Tick = 0;
}

// One-shot timers run their callback through this, with the record as data.
void OS_timer_trampoline(unsigned long data) {
  auto* t = reinterpret_cast<OS_timer*>(data);
  if (t->callback) t->callback(static_cast<u32>(t->argument));
}

bool is_tick_name(const char* name) {
  const char* want = "TOTimer";
  if (!name) return false;
  for (; *want; ++want, ++name)
    if (*name != *want) return false;
  return *name == 0;
}

}  // namespace

int OS_timer_create(OS_timer* timer, const char* name, void (*callback)(u32), u32 argument, u32, u32 period_ticks) {
  timer->in_use = 1;
  init_timer(&timer->timer);
  if (is_tick_name(name)) {
    timer_tick_timer_ptr = timer;
    timer->callback = callback;
    timer->period = period_ticks;
    timer->function = OS_Timer_Tick;
    timer->argument = 0;
    timer->timer.function = OS_Timer_Tick;
    timer->timer.data = 0;
    tmr_running = 1;
    ticks_count_down = period_ticks;
    int rc = __mod_timer(&timer->timer, jiffies + 1);
    if (rc < 0) {
      printk("mod_timer failed, error is %x\n", rc);
      tmr_running = 0;
      return OS_FAILURE;
    }
    return OS_SUCCESS;
  }
  // Any other timer: the callback and argument become the kernel timer's
  // function and data (through a trampoline that keeps the types apart).
  timer->callback = callback;
  timer->argument = argument;
  timer->period = 0;
  timer->function = callback ? OS_timer_trampoline : nullptr;
  timer->timer.function = timer->function;
  timer->timer.data = reinterpret_cast<unsigned long>(timer);
  return OS_SUCCESS;
}

int OS_RequestTimerCall(OS_timer* timer, u32 microseconds) {
  if (!tmr_running) return OS_SUCCESS;
  if (!timer || timer->in_use != 1 || !timer->function) {
    printk("nrd: OS_RequestTimerCall: invalid timer 0x%p\n", static_cast<void*>(timer));
    return OS_FAILURE;
  }
  if (timer_pending(&timer->timer)) {
    printk("OS_RequestTinerCall: returning taking no action. timer=%p delay=%d\n", static_cast<void*>(timer),
           microseconds);
    return OS_SUCCESS;
  }
  // Milliseconds truncated, then rounded up to whole ticks.
  u32 ms = microseconds / 1000;
  u32 ticks = (ms + 9) / 10;
  int rc = __mod_timer(&timer->timer, jiffies + ticks);
  if (rc < 0) {
    printk("nrd: OS_RequestTimerCall: mod_timer for timer 0x%p failed, error is 0x%x\n", static_cast<void*>(timer),
           rc);
    return OS_FAILURE;
  }
  return OS_SUCCESS;
}

int OS_timer_deactivate(OS_timer* timer) {
  // Stops the timer it is given and waits for its callback; given the
  // tick's record, that is the tick.
  if (!timer) return OS_SUCCESS;
  if (timer == timer_tick_timer_ptr) tmr_running = 0;
  del_timer_sync(&timer->timer);
  return OS_SUCCESS;
}

u32 OS_time_get(void) { return __atomic_load_n(&total_time, __ATOMIC_RELAXED); }
u32 OS_LP_Timer(void) { return static_cast<u32>(static_cast<unsigned long>(jiffies) * 1000); }

u32 OS_sys_time_get(void) {
  struct timeval tv;
  do_gettimeofday(&tv);
  return static_cast<u32>(tv.tv_sec);
}

u32 ReadTBTimer(void) {
  struct timeval tv;
  do_gettimeofday(&tv);
  return static_cast<u32>(tv.tv_usec);
}

int OS_time_get_rtc(OS_date_time*) { return OS_FAILURE; }
