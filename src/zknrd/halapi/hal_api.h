// The hardware layer's entry points used by start-up, the host driver and
// the rest of the firmware: bring-up of the cache module's ASIC and the
// drive adapters' resources, the module's interrupt, and what the memory
// bring-up and the cache report.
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
  SW_RAID_CORRIN_ENABLED = 0x0020,  // the module's registers are mapped
  SW_RAID_I2C_WORKING = 0x0040,     // the last I2C transfer moved every byte
  SW_RAID_SAS_BOARD = 0x0080,
  SW_RAID_MODULE_PRESENT = 0x0200,
  SW_RAID_WRITE_CACHE_DETECTED = 0x0400,
  SW_RAID_HANDOVER = 0x0800,
};
extern u16 sw_raid_feature_flags;

// One drive adapter's parameters, filled from the host resources.
struct pal_adapter_params {
  u64 base;
  u64 bar_virt[6];
  u64 bar_phys[6];
  u32 bar_count;
  u32 subsystem_id;
  u8 param;
};

// A memory region as HAL_API_RAM_GetMemInfo describes it.
enum hal_mem_flags : u32 {
  HAL_MEM_MODULE = 0x01,  // the cache module's memory
  HAL_MEM_BACKED = 0x02,  // survives a power loss
  HAL_MEM_HOST_KIND2 = 0x10,  // the periodic-sampling area
  HAL_MEM_HOST_KIND3 = 0x20,  // the OCSD area
};
struct hal_mem_info {
  u64 base;       // virtual start
  u32 size_kib;
  u32 flags;      // hal_mem_flags
  u16 width;      // 64 host regions, 32 module memory
  u16 speed;      // 800 module memory, else 0
  u64 phys;       // the address the DMA engine uses
  u32 meta_size;  // module memory: bytes the processor reaches (the metadata area)
  u32 extra;      // module memory: the window's length as the host gave it; the
                  // hand-over areas (0x10, 0x20): their length in bytes
};

// The option ROM's hand-over header at the start of the transfer buffer.
extern u8* option_rom_handover;

// The hardware layer's bring-up, first of the firmware's: the host
// resources, the module's register windows, the drive adapters' parameters
// and the I2C lock. Always 0; more than two adapters stop the firmware.
int HAL_API_Init(u32* adapter_count, pal_adapter_params** params);
// After the module's hardware was brought up again: the resources, the
// windows and the I2C engine and memories once more. 0 when I2C came up.
int HAL_API_ReInit(void);
// Maps the module's windows; 1 when a module is present.
int init_fenwick_regs(void);
// Zeroes the record and gives the region count; 1 when region is not below
// it, else fills the record (host regions by kind, the module's memory
// last when the option ROM reports 512 MiB of it) and returns 0.
int HAL_API_RAM_GetMemInfo(u32 region, u32* count, hal_mem_info* info);
u32 GetPCISubsystemID(void);
int XOR_Init_Marlow(u32 flags);
int Cache_PreInit(void);
void cmm_init(void);
int cache_module_init(u32 flags);

// The module's interrupt entry (status 0: read the module's status; 1: the
// DMA-completion vector). Interrupt context, global lock held. Returns 0.
u32 HAL_LISR(u8 vector, u32 status);
void HAL_interrupt_error_handler(u8 vector, u32 status);
extern u32 unexp_err_int_count;
// Masks every source of the module (the host driver unmasks them with
// enable_cache_adapter_intr).
void disable_cache_adapter_intr(void* regs);
// The DMA engine's completion drain, reached from the interrupt entry.
void HAL_DMA_HWInterrupt(void);

// Stubs of boards without these parts: they do nothing and return 0.
int HAL_API_ResetController(void);
int HAL_API_GetBoardID(void);
int HAL_API_Bridge_Init(void);
int HAL_API_Bridge_GetHostXferWindow(void);
int HAL_API_RAM_ECC_Corrupt(void);
int HAL_API_RAM_Move(void);
int HAL_API_CPLD_GetRevision(void);
// Keeps the value in leds_save; there are no status LEDs to drive.
int HAL_API_LEDs_Write(u32 bitmap);
extern u32 leds_save;

// The cache module's chip revision as the firmware reports it.
constexpr u32 asic_version = 2;
// The cache module is present and usable.
extern u8 cache_board_present;
