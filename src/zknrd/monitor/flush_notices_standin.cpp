// Stand-in until periodic sampling is built: the notices of a cache flush are counted, with the power action
// each carried.
#include "monitor/flush_notices.h"

u32 sampling_flushes_received, sampling_flushes_completed;
u32 sampling_flush_received_action, sampling_flush_completed_action;

void periodic_sampling_flush_received(u32 power_action) {
  __atomic_store_n(&sampling_flush_received_action, power_action, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&sampling_flushes_received, 1, __ATOMIC_SEQ_CST);
}
void periodic_sampling_flush_completed(u32 power_action) {
  __atomic_store_n(&sampling_flush_completed_action, power_action, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&sampling_flushes_completed, 1, __ATOMIC_SEQ_CST);
}
