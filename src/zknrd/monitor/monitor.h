// Monitoring: the black box and the periodic sampling.
#pragma once

#include "kernel/types.h"

extern void* periodic_sampling_host_address;
void init_bb_sob_data(void);
void bb_sob_put_data(u32 length, const void* text);
void mon_perf_init(void);
