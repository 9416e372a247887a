// Stand-in until the request logs are built: no drive request is logged.
#include "monitor/pms.h"

void log_preq(physical_request*, u32) {}
