// The controller LED test (TestID 5): every LED of the board on and off a
// number of times, under the global lock.
#include "cli/uart.h"
#include "diag/diag.h"
#include "halapi/hal_timer.h"
#include "os/os.h"

namespace {

constexpr u32 kSlotLedsWrite = 16;
constexpr u32 kBlinkMicroseconds = 500000;
constexpr u32 kFewestBlinks = 5;
constexpr u32 kMostBlinks = 20;

using leds_write_fn = int (*)(u32);

}  // namespace

u8 diag_execute_LED_test(u16 subtest, u32 iterations) {
  if (subtest != 1) {
    UART_Print("Invalid LED Test\n");
    diag_add_result(DIAG_TEST_LED, DIAG_ERROR_INVALID, subtest);
    return 0;
  }
  u32 count = iterations < kFewestBlinks ? kFewestBlinks : iterations > kMostBlinks ? kMostBlinks : iterations;
  UART_Print("CONTROLLER BLINK TIME = %u\n", count);
  auto write = reinterpret_cast<leds_write_fn>(static_cast<uintptr_t>(DPtr[kSlotLedsWrite]));
  {
    OS_global_lock_guard g;
    for (u32 i = 0; i < count; ++i) {
      if (write) write(0xFF);
      HAL_API_Timer_Delay(kBlinkMicroseconds);
      if (write) write(0);
      HAL_API_Timer_Delay(kBlinkMicroseconds);
      UART_Print(".");
    }
    UART_Print("\n");
  }
  diag_add_result(DIAG_TEST_LED, 0, subtest);
  return 0;
}
