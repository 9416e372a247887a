// Stand-in until the monitoring is built: no statistics or
// logs are kept. (Rapid parity initialisation and the surface scan's notice
// of writes: bkgnd/.)
#include "tasks/neighbour_services.h"

#include "resource/request_pools.h"

void pms_count_logicals(logical_request*) {}
void pms_calculate_logical_latency(logical_request*) {}
void log_lreq(logical_request*) {}
