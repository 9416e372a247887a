// Stand-in until periodic sampling and the monitor-and-performance data are
// built: the notices of a cache flush are only counted.
#include "monitor/flush_notices.h"

u32 sampling_flushes_received, sampling_flushes_completed;

void periodic_sampling_flush_received(void) { __atomic_add_fetch(&sampling_flushes_received, 1, __ATOMIC_SEQ_CST); }
void periodic_sampling_flush_completed(u32) { __atomic_add_fetch(&sampling_flushes_completed, 1, __ATOMIC_SEQ_CST); }
void save_mp_data_during_cache_flush_command(void) {}
