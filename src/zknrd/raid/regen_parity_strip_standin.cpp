// Stand-in until regeneration is built: a marked parity strip is not
// rebuilt, and the request stays failed.
#include "parse/error_task.h"
#include "resource/physical_request.h"

void regen_parity_strip(physical_request* request, u32, logical_data*) { request->driver_status = 4; }
