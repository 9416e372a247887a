// Stand-in until periodic sampling and the monitor-and-performance store
// are built: nothing is sampled or saved.
#include "bkgnd/bkgnd_services.h"

void drvr_initiate_periodic_sampling(void) {}
void save_performance_data_locked(u32) {}
