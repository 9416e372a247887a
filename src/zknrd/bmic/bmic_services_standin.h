// What the stand-ins of bmic/bmic_services_standin.cpp answer and record,
// for tests: the write cache's host prefetch, the backup controller's
// image checks and programming, the manager options handed on, the drives
// the monitoring data says are failing.
#pragma once

#include "kernel/types.h"

struct bmic_standin_state {
  u8 host_prefetch_disabled;
  u32 cache_status_updates;
  u8 path_selection_method;
  u8 manager_unmask_option;
  u32 controller_resets;
};
extern bmic_standin_state bmic_standin;
