// Stand-in until the monitoring is built: no request
// logs are kept. (Rapid parity initialisation and the surface scan's notice
// of writes: bkgnd/.)
#include "tasks/neighbour_services.h"

#include "resource/request_pools.h"

void log_lreq(logical_request*) {}
