// Stand-in until the performance statistics are built: commands and queue
// depths are kept per drive for tests to read; nothing is sampled.
#include "monitor/engine_services.h"

u8 mon_perf_after_hotplug_delayed;
u8 mon_perf_after_hotplug;
void check_for_orlin_command(void) {}
