// Stand-in until the write cache and the controller command set are built:
// what the stand-ins of scsi/emulation_services.h record of the calls made
// to them, and the flush status tests choose.
#pragma once

#include "kernel/types.h"
#include "scsi/emulation_services.h"

extern u32 standin_cache_flushes;
// The request status the stand-in controller cache flush leaves.
extern u8 standin_cache_flush_status;
