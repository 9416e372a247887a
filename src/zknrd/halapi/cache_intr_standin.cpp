// Stand-in until the cache module's hardware layer is built: unmasking the
// module's interrupt sources clears what is pending (the status register
// written back to itself) and writes the unmask value to the mask register.
#include "kernel/io.h"
#include "zk_nrd/zknrd.h"

void enable_cache_adapter_intr(void* regs) {
  if (!regs) return;
  auto* base = static_cast<u8*>(regs);
  writel(readl(base + CACHE_INT_STATUS), base + CACHE_INT_STATUS);
  writel(0xF7F000, base + CACHE_INT_MASK);
}
