// What monitoring is told of a host's cache flush command: periodic
// sampling hears that one arrived and that it completed (with the power
// action it asked for), and the monitor-and-performance data are saved.
#pragma once

#include "kernel/types.h"

void periodic_sampling_flush_received(void);
void periodic_sampling_flush_completed(u32 power_action);
void save_mp_data_during_cache_flush_command(void);
