// Time: jiffies at HZ 100 on the platform's virtual clock, kernel timers that
// fire on the timer thread, and the time of day.
#pragma once

#include <sys/time.h>

#include "kernel/types.h"

#define HZ 100

unsigned long get_jiffies(void);
// `jiffies`, as kernel code reads it: the tick count now. Pass it to a
// print as (unsigned long)jiffies.
struct zk_jiffies_counter {
  operator unsigned long() const { return get_jiffies(); }
};
inline constexpr zk_jiffies_counter jiffies{};
inline constexpr zk_jiffies_counter vmk_jiffies{};

inline unsigned long msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
inline unsigned long usecs_to_jiffies(unsigned int u) { return (u + (1000000 / HZ) - 1) / (1000000 / HZ); }
inline unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * (1000 / HZ)); }
#define time_after(a, b) (static_cast<long>((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) (static_cast<long>((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

struct timer_list {
  unsigned long expires;
  void (*function)(unsigned long);
  unsigned long data;
};

void init_timer(struct timer_list* timer);
void setup_timer(struct timer_list* timer, void (*function)(unsigned long), unsigned long data);
// Arms (or re-arms) the timer for jiffy expires. 1 when it was pending, 0 when
// not, negative when the platform refused.
int __mod_timer(struct timer_list* timer, unsigned long expires);
int mod_timer(struct timer_list* timer, unsigned long expires);
void add_timer(struct timer_list* timer);
int del_timer(struct timer_list* timer);
// Also waits for a running callback of the timer to finish.
int del_timer_sync(struct timer_list* timer);
int timer_pending(const struct timer_list* timer);
int __timer_pending(const struct timer_list* timer);

void do_gettimeofday(struct timeval* tv);
