// Stand-in until periodic sampling and the request logs are built: there is
// no fetched command and no interval to update, and no drive request is
// logged.
#include "monitor/pms.h"

periodic_sampling_state ps;

void period_sampling_command_complete(void) {}
void periodic_sampling_cfgtable_updated(u32) {}

void log_preq(physical_request*, u32) {}
