// Stand-in until the write cache is built: no flush is ever needed first,
// there is no read cache, and the cache's flags are the ones tests set.
#include "cache/engine_services.h"

u8 standin_cache_flags;

void check_flush_prioritization_needed(logical_request*) {}
u32 is_read_cache_addr(u64) { return 0; }
u64 read_cache_controller_address(u64 address) { return address; }
u8 cache_flags(void) { return standin_cache_flags; }
void adjust_vol_max_write_cache_lines(void) {}
u32 check_inconsistency_expected_due_to_new_dirt(u32, u64, u32) { return 0; }
