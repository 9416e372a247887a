// Stand-in until monitoring is built: no drive's monitoring data read.
#include "monitor/monitor.h"

void device_info_init(void) {}
