// The controller commands of the write cache and the controller reset:
// SET_CACHE, SENSE_CACHE, FLUSH_CACHE, RESET_CONTROLLER, GET_SENSE_DATA and
// the phy-loss information pair (accepted, nothing kept).
//
// PARSE task, without the global lock (handler contract in bmic.h).
#pragma once

#include "kernel/types.h"

struct logical_request;

// CDB byte 1 of the sense and set commands: the cache type.
constexpr u8 CACHE_TYPE_ONBOARD = 0;
constexpr u32 FLUSH_BUFFER_SIZE = 32;
constexpr u32 REQUEST_SENSE_DATA_SIZE = 1088;
// How long the reset waits for other host requests and stripe locks to
// drain before it refuses: 30 seconds.
constexpr u32 RESET_DRAIN_TICKS = 3000;

// Set while a controller reset runs.
extern u8 reset_command_pending;

u32 bmic_flush_dirty_cache_buffers(logical_request* request);
u32 bmic_sense_cache_status(logical_request* request);
u32 bmic_set_cache_configuration(logical_request* request);
u32 bmic_get_request_sense_data(logical_request* request);
u32 bmic_set_phy_loss_info(logical_request* request);
u32 bmic_get_phy_loss_info(logical_request* request);
