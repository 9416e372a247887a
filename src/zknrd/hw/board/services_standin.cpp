// Stand-in until the services framework is built: no service runs, so
// stopping and restarting them only counts the calls.
#include "hw/board/services.h"

u32 services_stopped_count, services_restarted_count;

u32 services_stop_all(u32) {
  __atomic_add_fetch(&services_stopped_count, 1, __ATOMIC_SEQ_CST);
  return 0;
}

void services_restart(u32, u32) { __atomic_add_fetch(&services_restarted_count, 1, __ATOMIC_SEQ_CST); }
