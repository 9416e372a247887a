// Kernel log. A line may begin with a level prefix "<N>"; the platform keeps
// every line in a ring that tests and the simulator read.
#pragma once

#include <cstdarg>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list ap);

// Stops the whole platform: the simulator reports it, tests can wait for it.
// The calling thread never returns.
[[noreturn]] void vmk_PanicWithModuleID(int module_id, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Records a fatal stop like vmk_PanicWithModuleID but returns, for a caller
// that keeps a minimal loop of its own running afterwards (a firmware lockup
// serving its console).
void vmk_NotifyFatalStop(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define BUG()                                                                        \
  vmk_PanicWithModuleID(0, "BUG: failure at %s:%d/%s()! (%s)\n", __FILE__, __LINE__, \
                        __func__, "BUG")
#define BUG_ON(cond) \
  do {               \
    if (cond) BUG(); \
  } while (0)
