// Stand-in until the console print is built: lines go to the kernel log
// while serial-output logging is on; no ring, no prefixes, no counters.
#include "cli/uart.h"

#include <cstdarg>

#include "kernel/vmk.h"
#include "os/os.h"

u32 raidstack_sob_logging;

static int vprint(const char* level, const char* fmt, va_list ap) {
  char buf[256];
  int n = 0;
  if (level) n = vmk_Snprintf(buf, sizeof buf, "%s: ", level);
  vmk_Vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
  linux_printk(buf);
  return static_cast<int>(strlen(buf));
}

#define ZK_LEVEL_PRINT(name, word)          \
  int name(const char* fmt, ...) {          \
    va_list ap;                             \
    va_start(ap, fmt);                      \
    int n = vprint(word, fmt, ap);          \
    va_end(ap);                             \
    return n;                               \
  }
ZK_LEVEL_PRINT(UART_Print, nullptr)
ZK_LEVEL_PRINT(sob_error, "ERROR")
ZK_LEVEL_PRINT(sob_alert, "ALERT")
ZK_LEVEL_PRINT(sob_warning, "WARNING")
ZK_LEVEL_PRINT(sob_info, "INFO")

int sob_passfail(int failed, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprint(failed ? "FAILED" : "PASSED", fmt, ap);
  va_end(ap);
  return n;
}

void sob_init(void) {}
void sob_put_data(u32, const void*) {}
