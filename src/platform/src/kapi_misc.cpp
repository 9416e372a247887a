// Kernel interface: time, timers, kernel log, fatal stop.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/printk.h"
#include "kernel/timer.h"
#include "kernel/vmk.h"
#include "zkplat/kernel.h"
#include "zkplat/threads.h"

using zkplat::Kernel;

// Time and timer calls go to the running Kernel's clock, which is asked by the timer's address
// whether it is armed. printk and the fatal-stop calls format through vformat and write the text
// to the Kernel's log; a fatal stop is then also recorded, which wakes those waiting for it.
unsigned long get_jiffies(void) { return static_cast<unsigned long>(Kernel::get().clock().jiffies()); }

// Cancels any arming left at this address, for example by an earlier timer in reused memory; the
// fields stay as they are.
void init_timer(struct timer_list* timer) { Kernel::get().clock().cancel(timer); }

void setup_timer(struct timer_list* timer, void (*function)(unsigned long), unsigned long data) {
  init_timer(timer);
  timer->function = function;
  timer->data = data;
}

int __mod_timer(struct timer_list* timer, unsigned long expires) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("mod_timer")) return -1;
  // Has to be asked before arm, which changes the answer.
  bool was = k.clock().pending(timer);
  timer->expires = expires;
  k.clock().arm(timer, expires, [timer] {
    // Read the function at expiry, as the kernel does.
    auto fn = timer->function;
    // Both fields are copied out before the call, so the callback may change or re-arm its own
    // timer.
    auto data = timer->data;
    if (fn) fn(data);
  });
  return was ? 1 : 0;
}

int mod_timer(struct timer_list* timer, unsigned long expires) { return __mod_timer(timer, expires); }
void add_timer(struct timer_list* timer) { __mod_timer(timer, timer->expires); }
int del_timer(struct timer_list* timer) { return Kernel::get().clock().cancel(timer) ? 1 : 0; }
int del_timer_sync(struct timer_list* timer) { return Kernel::get().clock().cancel_sync(timer) ? 1 : 0; }
int timer_pending(const struct timer_list* timer) { return Kernel::get().clock().pending(timer) ? 1 : 0; }
int __timer_pending(const struct timer_list* timer) { return timer_pending(timer); }

void do_gettimeofday(struct timeval* tv) {
  int64_t sec, usec;
  Kernel::get().clock().time_of_day(&sec, &usec);
  tv->tv_sec = sec;
  tv->tv_usec = usec;
}

int vmk_Vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  return zkplat::format_kernel(buf, size, fmt, ap);
}

static std::string vformat(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = vmk_Vsnprintf(small, sizeof small, fmt, ap);
  std::string out;
  if (n < 0) {
    out = "<format error>";
  } else if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    // A length of 512 or more lands here, as the terminator needs a byte too: for 600 the string
    // grows to 601, is formatted again from the copied arguments, and is cut back to 600.
    out.resize(static_cast<size_t>(n) + 1);
    vmk_Vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

int vprintk(const char* fmt, va_list ap) {
  std::string s = vformat(fmt, ap);
  Kernel::get().klog().write(s);
  return static_cast<int>(s.size());
}

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

namespace {

// The stop's message, as one kernel-log line, and the fatal stop recorded.
void record_fatal_stop(const char* fmt, va_list ap) {
  std::string s = vformat(fmt, ap);
  Kernel& k = Kernel::get();
  k.klog().write(s);
  // The log keeps text back until a newline ends it, so an unfinished message would not show among
  // its lines.
  if (s.empty() || s.back() != '\n') k.klog().write("\n");
  // Comes last, so that whoever this wakes finds the message in the log already.
  k.fatal().record(s);
}

}  // namespace

void vmk_NotifyFatalStop(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  record_fatal_stop(fmt, ap);
  va_end(ap);
}

void vmk_PanicWithModuleID(int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  record_fatal_stop(fmt, ap);
  va_end(ap);
  zkplat::park_forever();
}
