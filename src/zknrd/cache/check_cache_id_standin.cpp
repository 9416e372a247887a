// Stand-in until the cache restart is built: no signature is accepted, so
// kept data is never taken for this controller's.
#include "cache/check_cache_id.h"

u32 check_cache_id(void) { return 0; }
