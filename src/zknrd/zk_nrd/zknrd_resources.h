// The host memory regions, register windows and PCI facts the host driver
// hands to the firmware, and the SMBIOS lookups behind them.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct drvr_adapter_resources {
  u64 reg_window;     // virtual address of the mapped register window
  u64 bar_virt[6];    // entry 0 = the register window
  u64 bar_phys[6];
  u64 bar_count;      // 1
  u64 board_id;
  u8 msix_vectors;    // vectors in use when more than one, else 0
  u8 config_space[256];
};

enum drvr_region_type : u32 {
  DRVR_REGION_MEMORY = 0,    // the transfer buffer, the "$RAC" area
  DRVR_REGION_HANDOVER_1 = 2,
  DRVR_REGION_HANDOVER_2 = 3,
};

struct drvr_region {
  u64 virt;
  u32 size;  // bytes
  u64 phys;
  u32 type;
};

enum : u32 {
  DRVR_FLAG_CACHE_MODULE = 0x1,  // supported by the platform and present
  DRVR_FLAG_NO_RAC = 0x2,
};

constexpr u32 DRVR_MAX_REGIONS = 4;

struct drvr_raid_resource_inf {
  u8 adapter_count;
  u8 region_count;
  drvr_adapter_resources adapters[2];
  drvr_region regions[DRVR_MAX_REGIONS];
  u32 cache_window_length;
  u64 cache_window_base;
  u32 cache_window_mapped_length;
  u64 cache_window_mapping;
  u64 cache_reg_window;
  u8 cache_config_space[256];
  u32 flags;
};

static_assert(offsetof(drvr_adapter_resources, bar_virt) == 8);
static_assert(offsetof(drvr_adapter_resources, bar_phys) == 56);
static_assert(offsetof(drvr_adapter_resources, bar_count) == 104);
static_assert(offsetof(drvr_adapter_resources, board_id) == 112);
static_assert(offsetof(drvr_adapter_resources, msix_vectors) == 120);
static_assert(offsetof(drvr_adapter_resources, config_space) == 121);
static_assert(offsetof(drvr_region, size) == 8 && offsetof(drvr_region, phys) == 16 &&
              offsetof(drvr_region, type) == 24 && sizeof(drvr_region) == 32);
static_assert(offsetof(drvr_raid_resource_inf, adapters) == 8);
static_assert(offsetof(drvr_raid_resource_inf, regions) == 8 + 2 * sizeof(drvr_adapter_resources));

// SMBIOS structure types the driver reads.
enum : u8 {
  SMBIOS_TYPE_PLATFORM_CAPS = 0xDB,  // u32 at 16, bit 3: the cache module is supported
  SMBIOS_TYPE_RESERVED_MEMORY = 0xE5,
};

// Finds an SMBIOS record: for type 0xDB the structure's first `length`
// bytes, for type 0xE5 the 16-byte entry whose signature matches. 1 when
// found, else 0.
int get_SMBIOS_record(u8 type, const char* signature, void* out, u32 length);
// 1 when record 0xDB says the platform supports the cache module.
u32 zknrd_smbios_check_cache_module_support(void);
// Physical address and size in bytes of the reserved area with this
// signature, or 0 (length untouched) when there is none.
u64 zknrd_smbios_get_raid_resources(const char* signature, u32* length);

// Fills out (the first call builds the record; later calls copy it).
void drvr_get_raid_resource_info(drvr_raid_resource_inf* out);
