// Drives' own write caches and spin state: whether each drive's write cache
// may be on and its caching mode page set so, flushes of drive caches, and
// spinning drives down on request and up again before use.
//
// Task context (every command waits for the drive), without the global
// lock; the scratch requests and buffers a caller does not give are taken
// and given back here.
#pragma once

#include "kernel/types.h"

struct physical_request;

constexpr u32 ALL_DRIVES = 32;

// Bits of the controller block's misc_cfg_flags (mscf) that decide drive
// write caches.
enum mscf_drive_cache_bits : u8 {
  MSCF_DRIVE_CACHE_ON = 0x01,
  MSCF_DRIVE_CACHE_OFF = 0x20,
};
// Bit of diags_options: every drive's write cache is turned the other way
// (the background task's toggle test).
constexpr u32 DIAGS_TOGGLE_DRIVE_CACHE = 1u << 21;
// bad_drive_fw_flags bit: the drive's write cache must stay off.
constexpr u8 BAD_FW_WRITE_CACHE_OFF = 0x02;

// Sets each drive's write cache (ALL_DRIVES: all 32) from the settings and
// its read-ahead from disable_read_ahead, and recomputes its queue depth;
// clears the drive's bus-reset mark first. Nothing is sent without a
// configuration or to a drive that is not present.
void configure_drive_cache(u32 drive, physical_request* request, void* buffer);
// 1 when the drive's write cache may be on.
u32 safe_to_enable_drive_cache(u32 drive);
// Flushes the drive's write cache (ALL_DRIVES: every present drive whose
// cache is on) from `lba` for `blocks` (0: to the end); the status of the
// last command, 0 when nothing was sent.
u32 synchronize_drive_cache(u32 drive, physical_request* request, u64 lba, u32 blocks);
// Spins a drive up (1) or down (0); the driver status.
u32 RequestDriveSpinUpOrDown(u32 drive, u32 up, physical_request* request, void* buffer);
// Spins every present internal drive down, waiting once for them all.
void SpinDownInternalDrives(void);
// The host's request: background work suspended, drives spun down, the
// CISS table's power-conservation word told so.
void spin_down_drives(void);
