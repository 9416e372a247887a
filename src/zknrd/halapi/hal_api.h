// The hardware layer's services used by the runtime.
#pragma once

#include "kernel/types.h"
#include "zk_nrd/zknrd_resources.h"

// The hardware layer's copy of the host resource record; the OS layer's
// address translation walks its region table.
extern drvr_raid_resource_inf raid_resource_inf;

// Feature flags of the software RAID stack.
enum sw_raid_feature : u16 {
  SW_RAID_WRITE_CACHE_SUPPORTED = 0x0002,
  SW_RAID_BACKED_MEMORY = 0x0004,
  SW_RAID_STARTUP = 0x0008,
  SW_RAID_MODULE_REGISTERS = 0x0010,
  SW_RAID_CORRIN_ENABLED = 0x0020,
  SW_RAID_I2C_WORKING = 0x0040,
  SW_RAID_SAS_BOARD = 0x0080,
  SW_RAID_MODULE_PRESENT = 0x0200,
  SW_RAID_WRITE_CACHE_DETECTED = 0x0400,
  SW_RAID_HANDOVER = 0x0800,
};
extern u16 sw_raid_feature_flags;

// One drive adapter's parameters, filled from the host resources.
struct pal_adapter_params {
  u64 bar_virt[6];
  u32 subsystem_id;
  u8 param;
};

// Region information: base, size in KiB, flags (bit 0 and 1: unusable for
// the pools; bit 4: periodic-sampling area; bit 5: OCSD area).
struct hal_mem_info {
  u64 base;
  u32 size_kib;
  u32 flags;
};

// The option ROM's hand-over header at the start of the transfer buffer.
extern u8* option_rom_handover;

int HAL_API_Init(u32* adapter_count, pal_adapter_params** params);
int HAL_API_RAM_GetMemInfo(u32 region, u32* count, hal_mem_info* info);
u32 GetPCISubsystemID(void);
int XOR_Init_Marlow(u32 flags);
int Cache_PreInit(void);
void cmm_init(void);
int cache_module_init(u32 flags);
u32 HAL_LISR(u8 adapter, u32 status);
extern u32 leds_save;

// The cache module's chip revision as the firmware reports it.
constexpr u32 asic_version = 2;
// The cache module is present and usable.
extern u8 cache_board_present;
