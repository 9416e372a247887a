// Artificial failure of completed drive requests: a test aid that turns one
// matching drive read or write of a unit into a medium error, so that error
// recovery can be exercised without a failing drive. Armed by
// set_artificial_schedule while IoPathVars.artificial_failure_mode is set;
// one failure per arming.
#pragma once

#include "kernel/types.h"

struct physical_request;

struct artificial_failure_record {
  u8 unit;       // volume 0-63
  u32 io_mode;   // 1 fail a read, 2 fail a write
  u32 skip;      // matching requests to let pass first
  u8 fail_count; // 0-2, kept and printed only
};
extern artificial_failure_record test_artificial_failure;

// 1 when armed (and the mode switched on); 0 for a unit of 64 or more or a
// fail count above 2 (the mode is switched off).
u32 set_artificial_schedule(u32 unit, u32 io_mode, u32 skip, u32 fail_count);
void print_artificial_error_params(void);
