// Where the write cache's data and metadata live, and the cache module's
// bring-up: the memory regions the host handed over and the module's own
// DDR memory, the DDR controller's programming, the module memory test.
// XOR_Init_Marlow runs once from the PARSE task's start-up (and may run
// again with reinit 1); the region globals keep their values until then.
#pragma once

#include "halapi/hal_api.h"
#include "halapi/hal_services.h"
#include "kernel/types.h"

extern u8* rc_ram_start;       // the host region reserved for the RAID cache
extern u64 rc_ram_phys_start;
extern u32 rc_ram_size;
extern u32 board_type;         // top byte of the ASIC's scratch revision
extern u32 flsh_stat, flsh_rtime;  // flash status and restore time from the option ROM
extern u32 backup_size;        // bytes of the cache region to back up
extern char* cache_name;
extern u8 xor_multiplier_shift;
extern u32 xor_multiplier_shift_mask;
extern u8 batteries_were_left_on, batt_bit_stuck, batt_status_broke, batteries_enabled;
extern u32 min_good_battery_count, battery_count;
extern u8 brownout_signature_failure, restore_signature_failure;

// The option ROM's hand-over record: dword 5 the cache memory size, 6 the
// flash status, 7 the restore time.
constexpr u32 OPTROM_CACHE_MEM_SIZE = 20, OPTROM_FLASH_STATUS = 24, OPTROM_RESTORE_TIME = 28;
constexpr u32 MODULE_MEMORY_SIZE = 0x20000000;  // the only module size that is used

// 0, or 2 without a module (no memory-controller window or no SPD).
int HAL_API_RAM_Init(void);
// 0, or 1 without the memory controller's window.
int init_fenwick_mem_ctlr(void);
// The module's DDR size in MiB from its SPD; 0 when it gives none.
u32 get_DIMM_size(void);
// MiB of the first module-memory region, rounded down to 8 MiB; 0 without.
u32 get_backup_ram_size(void);
// Only offset 0 and an even end (MiB) are taken: 0, else 1 with a message.
int HAL_API_FBWC_Flash_SetCacheRegionForBackup(u32 offset, u32 end_mib);
int HAL_API_FBWC_Flash_EnablePreservation(void);
