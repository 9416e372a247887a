// Stand-in until the memory bring-up and backup power are built: no cache
// memory, no backup power, no GPIO inputs.
#include "halapi/hal_services.h"

u32 memory_module = 2;
u64 wcxc_ram_start;
u32 wcxc_ram_size;
u8* cache_meta_start;

u32 HAL_API_Batt_GetStatus(u32, hal_batt_status*) { return 0; }
u32 get_battery_type(void) { return 0; }
int HAL_API_Batt_Set(u32) { return 0; }
u32 HAL_API_GPIO_Read(u32) { return 0; }
