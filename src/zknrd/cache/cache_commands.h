// The back ends of the controller's cache commands: the 280-byte cache
// status record the sense command returns and the set command's
// configuration of the cache.
//
// PARSE task, without the global lock.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 CACHE_STATUS_BUFFER_SIZE = 280;
constexpr u32 CACHE_STATUS_DISABLE_MAP = 256;  // extended cache-disable unit map
constexpr u32 CACHE_STATUS_FAILURE_MAP = 264;  // extended cache-failure unit map

// Fills the cache status record and sends it to the host; pending error
// flags of the cache NVRAM are then cleared.
u32 bmic_sense_cache_status_onboard(logical_request* request);
// Fills the 280-byte cache status record.
void fill_cache_status(u8* buffer);

// What the set command takes from its buffer.
struct cache_config_request {
  u32 read_mib, write_mib;
  u8 disable_flag;  // 0 configure, 1 disable
  u8 cache_cfg_flags;
  u32 more_cache_cfg_flags;
  u64 disable_map;  // bit n: volume n is not cached
};
// Applies a configuration: 0 done, 4 failed, 16 bad parameters.
u32 cache_set_configuration(const cache_config_request* request);
