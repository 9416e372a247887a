// Stand-in until the utilities are built: the timer reads the OS layer.
#include "halapi/hal_timer.h"

#include "os/os.h"

int HAL_API_Timer_Init(void) { return 0; }
u32 HAL_API_Timer_ReadLPTimer(void) { return OS_LP_Timer(); }
int HAL_API_Timer_Delay(u32) { return 0; }
