// The host memory regions, register windows and PCI facts the host driver
// hands to the firmware, and the SMBIOS lookups behind them.
#pragma once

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

struct drvr_raid_resource_inf {
  u8 adapter_count;
  u8 region_count;
  drvr_adapter_resources adapters[2];
  drvr_region regions[4];
  u32 cache_window_length;
  u64 cache_window_base;
  u32 cache_window_mapped_length;
  u64 cache_window_mapping;
  u64 cache_reg_window;
  u8 cache_config_space[256];
  u32 flags;
};

// Fills out (the first call builds the record; later calls copy it).
void drvr_get_raid_resource_info(drvr_raid_resource_inf* out);
