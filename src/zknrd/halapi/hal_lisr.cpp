// The cache module's interrupts: hooking and unhooking its sources, the
// interrupt entry HAL_LISR and the error interrupt with its threshold.
// HAL_LISR runs in the host driver's interrupt context with the global lock
// held; it acknowledges each source by writing it back and reading the
// status again, so that the write reaches the module before it goes on.
#include "cli/uart.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/ecc.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_api.h"
#include "kernel/io.h"

u32 unexp_err_int_count;

namespace {

constexpr u32 kErrorThreshold = 20;

}  // namespace

void enable_cache_adapter_intr(void* regs) {
  if (!regs) return;
  auto* base = static_cast<u8*>(regs);
  writel(readl(base + FENWICK_INT_STATUS), base + FENWICK_INT_STATUS);
  writel(FENWICK_INT_UNMASK, base + FENWICK_INT_MASK);
}

void disable_cache_adapter_intr(void* regs) {
  if (!regs) return;
  writel(FENWICK_INT_MASK_ALL, static_cast<u8*>(regs) + FENWICK_INT_MASK);
}

u32 HAL_LISR(u8 vector, u32 status) {
  u8* top = fenwick_reg[FENWICK_TOP];
  if (!top) return 0;
  u8* is = fenwick_bar_reg(FENWICK_INT_STATUS);
  bool read_here = status == 0;
  if (read_here) status = readl(is);
  if (status & FENWICK_INT_DMA) {
    if (read_here) {
      writel(FENWICK_INT_DMA, is);
      (void)readl(is);
    }
    HAL_DMA_HWInterrupt();
  }
  if (status & FENWICK_INT_I2C) {
    writel(FENWICK_INT_I2C, is);
    (void)readl(is);
    setFenwickEvent();
  }
  HAL_interrupt_error_handler(vector, status);
  return 0;
}

void HAL_interrupt_error_handler(u8 vector, u32 status) {
  if (!(status & FENWICK_INT_ERRORS) || !fenwick_reg[0]) return;
  UART_Print("\n\nUnexpected fenwick interrupt! IS=0x%x. %s. Threshold=%d/%d\n", status,
             (status & FENWICK_INT_FATAL) ? "Fatal!" : "Non-Fatal", unexp_err_int_count + 1, kErrorThreshold);
  if (unexp_err_int_count == 0) print_setup_registers();
  print_error_specific_regs(status);
  u8* is = fenwick_bar_reg(FENWICK_INT_STATUS);
  writel(FENWICK_INT_ERRORS, is);
  (void)readl(is);
  if (++unexp_err_int_count > kErrorThreshold) {
    // A module that keeps failing would otherwise hold the processor in
    // this handler; its other sources (DMA, I2C) stay as they were.
    u8* mask = fenwick_bar_reg(FENWICK_INT_MASK);
    writel(readl(mask) | FENWICK_INT_ERRORS, mask);
    (void)readl(mask);
  }
  if (status & (FENWICK_INT_MC_UNCORRECTABLE | FENWICK_INT_MC_CORRECTABLE)) HAL_RAM_MCInterrupt(vector, status);
}
