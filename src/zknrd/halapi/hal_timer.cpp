// The hardware layer's timer and UART entry points over the OS layer.
#include "halapi/hal_timer.h"

#include "kernel/serial.h"
#include "os/os.h"

// Forwards timer and serial calls to the OS and kernel layers, with fixed results where nothing is
// needed.
u32 tb_timer_freq = 100000;

int HAL_API_Timer_Init(void) { return 0; }
int HAL_API_Timer_SetOneShot(void) { return 0; }
u32 HAL_API_Timer_ReadLPTimer(void) { return OS_LP_Timer(); }

int HAL_API_Timer_Delay(u32 microseconds) {
  // Stalls only when the interrupt status is non-zero; otherwise returns at once.
  if (OS_interrupt_status_get()) OS_StallExecution(microseconds);
  return 0;
}

int HAL_API_UART_Init(void) { return 0; }
int HAL_API_UART_KBHit(void) { return vmk_SerialKbHit(); }

int HAL_API_UART_GetChar(void) {
  int key = vmk_SerialGetChar();
  // Negative results become 0.
  return key < 0 ? 0 : key;
}

void HAL_API_UART_PutChar(char) {}
