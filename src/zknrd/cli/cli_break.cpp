// The console's break and pause check, called once per item by every long
// printing loop.
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "halapi/ciss.h"
#include "halapi/hal_timer.h"
#include "kernel/sched.h"
#include "kernel/serial.h"
#include "os/os.h"
#include "resource/cli_break.h"
#include "tasks/task.h"

namespace {

constexpr int kLineFeed = 10, kReturn = 13, kXon = 17, kXoff = 19;
// How long XOFF holds the output: 3 seconds of LP-timer units.
constexpr u32 kPauseUnits = 300000;

// One tick of the pause: a task without the lock sleeps; with the lock, or
// in timer context, the processor spins it (which moves time by as much).
void pause_tick() {
  if (OS_interrupt_status_get() && !in_interrupt() && current_task_id() != 0xFFFFFFFFu)
    OS_sleep(1);
  else
    OS_StallExecution(10000);
}

}  // namespace

int cli_check_break_requested(void) {
  if (cli_output_stopped) return 1;
  if (HAL_API_UART_KBHit()) {
    int key = HAL_API_UART_GetChar();
    if (key == kXoff) {
      u32 start = HAL_API_Timer_ReadLPTimer();
      while (HAL_API_Timer_ReadLPTimer() - start <= kPauseUnits) {
        if (HAL_API_UART_KBHit()) {
          key = HAL_API_UART_GetChar();
          if (key != kXoff) break;
        }
        pause_tick();
      }
    }
    if (key != kLineFeed && key != kReturn && key != kXon && key != kXoff) {
      UART_Print("***Output stopped by serial input***\n");
      cli_output_stopped = 1;
      return 1;
    }
  }
  // Timer and interrupt context may not sleep: there the hook stands in for
  // the yield, as it does under the lock.
  if (OS_interrupt_status_get() && !in_interrupt())
    OS_thread_relinquish();
  else
    HAL_API_CISS_Heartbeat();
  return 0;
}

void cli_request_break(void) {
  static const char kKey = ' ';
  vmk_SerialType(&kKey, 1);
}
