// What monitoring is told of a host's cache flush command: periodic
// sampling hears that one arrived and that it completed (with the power
// action it asked for), and the monitor-and-performance data are saved.
#pragma once

#include "kernel/types.h"

// Both notices carry the power action the flush command asked for.
void periodic_sampling_flush_received(u32 power_action);
void periodic_sampling_flush_completed(u32 power_action);
void save_mp_data_during_cache_flush_command(void);

// The notices counted, and the power action the last of each carried.
extern u32 sampling_flushes_received, sampling_flushes_completed;
extern u32 sampling_flush_received_action, sampling_flush_completed_action;
