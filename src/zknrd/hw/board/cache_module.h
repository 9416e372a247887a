// The cache module's description: which module is fitted, how much memory
// it carries, its memory's width and rate, its backup controller's
// registers, and the module's temperature sensors it registers.
#pragma once

#include "halapi/hal_api.h"
#include "kernel/types.h"

struct cache_module_record {
  void (*start)(u32 flags, u32 location);  // registers the module's sensors
  u32 (*cap_present)(void);
  u32 (*cap_temp_sensor_present)(void);
  u32 (*grade)(void);  // 1 for the higher temperature grade
  u32 cache_size;      // MiB
};

extern cache_module_record cm;
// The memory-information record of the cache memory region, or zeros.
extern hal_mem_info cm_mem_info;

// The backup controller's registers this description reads.
constexpr u32 KEST_REG_STATUS = 2;        // bit 5: no capacitor attached
constexpr u32 KEST_STATUS_NO_CAP = 0x20;
constexpr u32 KEST_REG_CAP_TEMP = 6;      // degrees Celsius; 0, 254 and 255: no reading
constexpr u32 KEST_REG_TEMP_HISTORY = 24;  // 24-29
constexpr u32 KEST_TEMP_HISTORY_REGS = 6;
// The byte of the memory's serial-presence data that gives the grade.
constexpr u32 CACHE_SPD_GRADE = 186;
constexpr u8 CACHE_SPD_HIGH_GRADE = 'I';

// Module type 0 describes the module and finds the size of its cache
// memory ("Found %u MiB of cache memory"); any other type leaves the
// description without operations. Always 0.
int cache_module_init(u32 type);
void kest_init(cache_module_record* record);
// The description's operations; without them the start does nothing and
// the queries answer 0.
void cache_module_start(u32 flags, u32 location);
u32 cache_module_scap_temp_present(void);
u32 cache_module_grade(void);
u32 cache_module_size_MiB(void);
// The cache memory region's size (KiB), data width and transfer rate.
u32 cache_module_size(void);
u16 cache_module_data_width(void);
u16 cache_module_transfer_rate(void);

// Registers the module's temperature chip at `location` (the top side
// preferred when flags is non-zero), then the capacitor's sensor.
void kest_start(u32 flags, u32 location);
void yk_cap_start(void);
u32 kest_grade(void);
u32 yk_cap_present(void);
u32 yk_cap_temp_sensor_present(void);
// The backup controller's registers: 0, or all ones after three failed
// attempts. A read is refused at once while the backup controller is known
// to be failed and in its boot loader.
u32 kest_read_reg(u32 reg, u8* buffer, u32 length);
u32 kest_write_reg(u32 reg, const u8* buffer, u32 length);
