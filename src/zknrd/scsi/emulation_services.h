// What the emulated SCSI commands read and call in the configuration, the
// drive records, the drive-adapter device table, the stripe locks, the write
// cache and the controller command set. Each service belongs to the
// subsystem named beside it; until that subsystem is built, a stand-in
// (scsi/*_standin.cpp) answers from tables the tests fill.
#pragma once

#include "kernel/types.h"
#include "tasks/neighbour_services.h"

struct logical_request;
struct logical_data;

// ---------------------------------------------------------------------------
// Configuration

// The unit's RAID offload setting and its accelerated I/O path (one bit each).
u32 get_raid_offload_configured(u32 unit);
u32 get_raid_accel_io_path_enabled(u32 unit);
// Non-zero when the drive belongs to a configured unit.
u32 configured(u32 drive);
// Non-zero when the drive is a member of the unit's current layout, or of
// its layout before an expand.
u32 drive_in_unit(u32 drive, u32 unit);
u32 drive_in_old_unit(u32 drive, u32 unit);

// The head of a unit's record in the configuration image: the device
// identifier that MAINTENANCE IN reports and MAINTENANCE OUT sets.
constexpr u32 UNIT_LABEL_BYTES = 64;
constexpr u32 UNIT_HEAD_LABEL = 0;        // the 64-byte label
constexpr u32 UNIT_HEAD_IDENTIFIER = 64;  // the u32 stored with it
// The unit's head (128 bytes), or null without a configuration or above 63.
u8* logical_unit_head(u32 unit);

// ---------------------------------------------------------------------------
// Drive records and the drive-adapter device table, by drive number 0-31

u8 non_disk_device_present(u32 drive);
// Non-zero when a sanitize of the drive was asked for (the slot stays listed).
u32 is_drive_params_set_for_sanitizing(u32 drive);
// log2 of the drive's physical blocks per logical block.
u8 drive_physical_block_size_shift_factor(u32 drive);
// The peripheral device type of the drive's INQUIRY data (byte 0, bits 0-4).
u8 drive_inquiry_device_type(u32 drive);
// Logical units the device reports (0 or 1 for a plain drive).
u8 drive_lun_cnt(u32 drive);

// Device-table device types: those of tasks/neighbour_services.h, and the
// virtual enclosure device, which only the physical LUN list names.
constexpr u8 PAL_DEVICE_VED = 8;
constexpr u32 PAL_DEVICE_PATHS = 4;
u8 PALDeviceType(u32 device);
// The device-table entry's flag byte (bit 3: the device is going away).
u8 pal_device_flags(u32 device);
// Paths the device is reached by (bits 0-3).
u8 pal_device_path_mask(u32 device);
// The index (0-3) of the device's active path.
u32 PAL_API_GetDevicePath(u32 device);
// The type of one path of the device (1: the controller's own phy).
u8 pal_path_type(u32 device, u32 path);
// The SAS address of one path (8 bytes as the path record holds them).
void pal_path_sas_address(u32 device, u32 path, u8* address);
// The u32 of one path record reported in the extended physical LUN list.
u32 pal_path_word(u32 device, u32 path);
// The adapter's handle of the device on one path.
u64 pal_path_handle(u32 device, u32 path);

// Flushes a drive's own write cache; waits for the drive.
void synchronize_drive_cache(u32 drive);

// ---------------------------------------------------------------------------
// Write cache and controller commands

// Drops the cached data of the request's range before the drives are read.
void invalidate_cache_for_big_request(logical_request* request);
// Flushes the controller's write cache (controller command 0xC2); 1 when
// the request is finished.
u32 bmic_flush_dirty_cache_buffers(logical_request* request);
