// The console's queue printers (cli/show_queues.cpp).
#pragma once

#include "kernel/types.h"

// The age (LP-timer units) from which the console's queue section reports
// the oldest request of a unit's write-retry queue; 1 lists every request,
// 0 reports the oldest of any age above 0. Nothing sets it.
extern u32 cli_queue_watch_threshold;
