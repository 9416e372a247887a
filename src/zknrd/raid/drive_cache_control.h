// A drive's own write cache and spin state as the configuration and the SCSI
// emulation use them: flushing the drive's cache, configuring it from the
// configuration, and spinning the drive up or down. Task context (they wait
// for the drive); not under the global lock.
#pragma once

#include "kernel/types.h"

struct physical_request;

// Flushes a drive's own write cache; waits for the drive.
void synchronize_drive_cache(u32 drive);
// Sets each drive's write cache (32: all drives) from the configuration;
// the request and the buffer are taken when null.
void configure_drive_cache(u32 drive, physical_request* request, void* buffer);
// Spins a drive up (1) or down (0); returns a driver status.
u32 RequestDriveSpinUpOrDown(u32 drive, u32 up, physical_request* request, void* buffer);

// What the stand-in records.
extern u32 standin_synchronized_drives;  // bit per drive whose cache was flushed
extern u32 standin_synchronize_calls;
extern u32 standin_spin_ups;             // bit per drive spun up
