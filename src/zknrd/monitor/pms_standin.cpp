// Stand-in until periodic sampling is built: there is no fetched command and
// no interval to update.
#include "monitor/pms.h"

periodic_sampling_state ps;

void period_sampling_command_complete(void) {}
void periodic_sampling_cfgtable_updated(u32) {}
