// Stand-in until the request pools are built: no requests.
#include "resource/request_pools.h"

logical_request* alloc_logical_request(void) { return nullptr; }
void free_logical_request(logical_request*) {}
physical_request* alloc_physical_request(void) { return nullptr; }
void free_physical_request(physical_request*) {}
