// The hardware layer's timer and UART entry points. This platform has no
// timer or UART of the hardware layer's own: the timer reads the OS layer's
// tick, the UART's keyboard is the platform's serial console (no key waits
// unless one was typed there) and output goes nowhere.
#pragma once

#include "kernel/types.h"

// Counts per second of the time-base timer that other subsystems scale by.
extern u32 tb_timer_freq;

int HAL_API_Timer_Init(void);
int HAL_API_Timer_SetOneShot(void);
// The OS layer's low-precision timer count.
u32 HAL_API_Timer_ReadLPTimer(void);
// Waits `microseconds` unless the caller holds the global lock, in which
// case it returns at once: nothing spins with the lock held. Always 0.
int HAL_API_Timer_Delay(u32 microseconds);

int HAL_API_UART_Init(void);
// 1 when a key waits.
int HAL_API_UART_KBHit(void);
// The next key (0-255); 0 when none waits.
int HAL_API_UART_GetChar(void);
void HAL_API_UART_PutChar(char c);
