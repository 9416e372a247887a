// Stand-in until the configuration, the device table and the write cache
// are built: the tables the stand-ins of scsi/emulation_services.h answer
// from, for tests to fill, and what they record of the calls made to them.
#pragma once

#include "kernel/types.h"
#include "ris/vol_state.h"
#include "scsi/emulation_services.h"

constexpr u32 STANDIN_DRIVES = 32;

// One device slot's device-table entry.
struct standin_device {
  u8 sanitizing;     // a sanitize of the drive was asked for
  u8 device_type;    // pal_device_type_value
  u8 device_flags;
  u8 path_mask;
  u8 active_path;
  u8 path_type[PAL_DEVICE_PATHS];
  u8 sas_address[PAL_DEVICE_PATHS][8];
  u32 path_word[PAL_DEVICE_PATHS];
  u64 path_handle[PAL_DEVICE_PATHS];  // the adapter's handle of the device on each path
};
extern standin_device standin_devices[STANDIN_DRIVES];

// Per unit: RAID offload and accelerated path bits, the drives of the layout
// before an expand (bit per drive), and the unit heads.
extern u8 standin_raid_offload[MAX_LOGICAL_UNITS];
extern u8 standin_accel_io_path[MAX_LOGICAL_UNITS];
extern u32 standin_old_unit_drives[MAX_LOGICAL_UNITS];
extern u8 standin_unit_heads[MAX_LOGICAL_UNITS][128];

// What the stand-ins were asked to do.
extern u32 standin_synchronized_drives;  // bit per drive whose cache was flushed
extern u32 standin_synchronize_calls;
extern u32 standin_cache_invalidations;
extern u32 standin_cache_flushes;
// The request status the stand-in controller cache flush leaves.
extern u8 standin_cache_flush_status;
