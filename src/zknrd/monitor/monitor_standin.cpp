// Stand-in until monitoring is built: no allocation log, no drive's
// monitoring data read.
#include "monitor/monitor.h"

u8 malloc_log_enabled;
void log_malloc(u32, u32, u32, u32, void*) {}
void device_info_init(void) {}
