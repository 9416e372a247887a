// Hardware-layer services and state of the cache module that the board
// call-outs and the diagnostics reach: backup power, LEDs, GPIO, the bridge
// identity, the cache memory bounds and the ECC counter; and the drive
// adapters' parameter records that HAL_API_Init fills.
#pragma once

#include "halapi/bridge.h"
#include "halapi/ecc.h"
#include "halapi/hal_api.h"
#include "kernel/types.h"

struct hal_batt_status;

constexpr u32 HAL_MAX_ADAPTERS = 2;
extern pal_adapter_params g_PAL_params[HAL_MAX_ADAPTERS];

extern u32 memory_module;       // 1 cache-module memory in use, 2 none
extern u64 wcxc_ram_start;      // bus address of the backed cache memory (0 without)
extern u32 wcxc_ram_size;       // its size in bytes; 0: no module memory
extern u8* cache_meta_start;    // virtual start of the cache metadata area
extern u32 cache_meta_size;

u32 HAL_API_Batt_GetStatus(u32 type, hal_batt_status* status);
// 1 when the backup power is a super-capacitor.
u32 get_battery_type(void);
int HAL_API_Batt_Set(u32 on);
u32 HAL_API_GPIO_Read(u32 request);
