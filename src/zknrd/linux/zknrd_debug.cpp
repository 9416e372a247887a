#include "linux/zknrd_debug.h"

#include "kernel/printk.h"
#include "kernel/vmk.h"

void ZkDebugPrint(int level, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vmk_Vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 255) {
    printk("debug buffer too long %d\n", n);
    return;
  }
  if (level == 0) printk("%s: %s\n", "ZkDebugPrint", buf);
}
