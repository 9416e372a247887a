// Stand-in until the drive records, the device table,
// the stripe locks and the write cache are built: the tables the stand-ins
// of scsi/emulation_services.h answer from, for tests to fill, and what they
// record of the calls made to them.
#pragma once

#include "kernel/types.h"
#include "ris/vol_state.h"
#include "scsi/emulation_services.h"

constexpr u32 STANDIN_DRIVES = 32;

// One drive slot: its drive record and its device-table entry.
struct standin_device {
  u8 non_disk_device_present;
  u8 sanitizing;
  u8 block_shift;    // physical_block_size_shift_factor
  u8 inquiry_type;   // peripheral device type of its INQUIRY data
  u8 lun_cnt;
  u8 device_type;    // pal_device_type_value
  u8 device_flags;
  u8 path_mask;
  u8 path_type[PAL_DEVICE_PATHS];
  u8 sas_address[PAL_DEVICE_PATHS][8];
  u32 path_word[PAL_DEVICE_PATHS];
};
extern standin_device standin_devices[STANDIN_DRIVES];

// What the stand-ins were asked to do.
extern u32 standin_synchronized_drives;  // bit per drive whose cache was flushed
extern u32 standin_synchronize_calls;
extern u32 standin_cache_invalidations;
extern u32 standin_cache_flushes;
extern u32 standin_stripe_locks_taken;
// The request status the stand-in controller cache flush leaves.
extern u8 standin_cache_flush_status;
