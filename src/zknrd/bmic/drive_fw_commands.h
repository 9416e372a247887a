// The host's commands of the deferred drive-firmware update: the record
// written and read back in pieces (0x36, 0x26), its status set (0x37) and
// sensed (0x27). PARSE task.
#pragma once

#include "kernel/types.h"

struct logical_request;

u32 bmic_write_deferred_update(logical_request* request);
u32 bmic_read_deferred_update(logical_request* request);
u32 bmic_set_deferred_update_status(logical_request* request);
u32 bmic_sense_deferred_update_status(logical_request* request);
