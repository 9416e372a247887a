// Stand-in until the lockup is built: prints the lines and stops the
// platform; no history, no console loop.
#include "project_marlow/lockup.h"

#include "cli/uart.h"
#include "kernel/printk.h"
#include "os/os.h"

u32 current_lockup_code;
u32 current_lockup_detail;
static u32 lockup_ints_enabled;

u32 lockup_save_ints_enabled(void) {
  lockup_ints_enabled = OS_interrupt_status_get();
  return lockup_ints_enabled;
}

void HAL_CO_LockUp(u32 code, u32 detail) {
  OS_int_global_disable();
  UART_Print("LOCKUP: code=0x%02X detail=0x%08X\n", code, detail);
  if (!current_lockup_code) {
    current_lockup_code = code;
    current_lockup_detail = detail;
  }
  vmk_PanicWithModuleID(0, "zknrd: firmware lockup code=0x%02X detail=0x%08X\n", code, detail);
}

void lockup_at(const char* function, const char* file, u32 line, u32 code, u32 detail) {
  lockup_save_ints_enabled();
  OS_int_global_disable();
  UART_Print("LOCKUP: function=%s, file=%s, line=%u\n", function, file, line);
  HAL_CO_LockUp(code, detail);
}

void assert_failed_at(const char* expression, const char* function, const char* file, u32 line) {
  lockup_save_ints_enabled();
  OS_int_global_disable();
  UART_Print("ASSERT: %s, function=%s, file=%s, line=%u\n", expression, function, file, line);
  HAL_CO_LockUp(LU_ASSERTION_ERROR, 0);
}
