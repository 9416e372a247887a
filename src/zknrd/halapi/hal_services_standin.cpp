// Stand-in until backup power is built: no backup-power switch, no GPIO
// inputs, no backup kind recorded.
#include "halapi/hal_services.h"

u32 get_battery_type(void) { return 0; }
int HAL_API_Batt_Set(u32) { return 0; }
u32 HAL_API_GPIO_Read(u32) { return 0; }
