// Stand-in until the hot-plug countdown is built.
#include "monitor/engine_services.h"

u8 mon_perf_after_hotplug_delayed;
u8 mon_perf_after_hotplug;
