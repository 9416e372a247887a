// The board's services framework as the cache flush command uses it: all
// services stopped while the cache is flushed, then restarted.
#pragma once

#include "kernel/types.h"

// Stops the services; returns the state to restart them from.
u32 services_stop_all(u32 how);
// Restarts the services stopped with that state, the first of them after
// `time` milliseconds.
void services_restart(u32 state, u32 time);

// The stand-in's counts of the calls.
extern u32 services_stopped_count, services_restarted_count;
