// The hardware layer's timer and UART entry points.
#pragma once

#include "kernel/types.h"

int HAL_API_Timer_Init(void);
u32 HAL_API_Timer_ReadLPTimer(void);
int HAL_API_Timer_Delay(u32 microseconds);
