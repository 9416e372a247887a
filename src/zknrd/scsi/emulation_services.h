// What the emulated SCSI commands read and call in the configuration, the
// drive records, the drive-adapter device table, the stripe locks, the write
// cache and the controller command set. Each service belongs to the
// subsystem named beside it and is built there.
#pragma once

#include "bkgnd/bkgnd.h"
#include "core/drive_params.h"
#include "kernel/types.h"
#include "pal/device_facts.h"
#include "pal/palapi.h"
#include "raid/drive_cache_control.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "tasks/neighbour_services.h"

struct logical_request;
struct logical_data;

// ---------------------------------------------------------------------------
// Configuration: membership (ris/membership.h), RAID offload
// (ris/raid_offload.h) and the unit heads (ris/ris.h).

// The head of a unit's record in the configuration image: the device
// identifier that MAINTENANCE IN reports and MAINTENANCE OUT sets.
constexpr u32 UNIT_LABEL_BYTES = 64;
constexpr u32 UNIT_HEAD_LABEL = 0;        // the 64-byte label
constexpr u32 UNIT_HEAD_IDENTIFIER = 64;  // the u32 stored with it

// ---------------------------------------------------------------------------
// Drive records (core/drive_params.h), the drive-adapter device table
// (pal/device_facts.h), a drive's own cache (raid/drive_cache_control.h) and
// its sanitize (bkgnd/bkgnd.h).

// The virtual enclosure device, which only the physical LUN list names.
constexpr u8 PAL_DEVICE_VED = PAL_DEVICE_SGPIO;

// ---------------------------------------------------------------------------
// Write cache and controller commands

// Drops the cached data of the request's range before the drives are read.
void invalidate_cache_for_big_request(logical_request* request);
// Flushes the controller's write cache (controller command 0xC2); 1 when
// the request is finished.
u32 bmic_flush_dirty_cache_buffers(logical_request* request);
