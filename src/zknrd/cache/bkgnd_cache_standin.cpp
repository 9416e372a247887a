// Stand-in until the write cache and the cache module's backup power are
// built: no power-up flush holds the background task, the batteries need no
// check, and the idle cache test is off.
#include "bkgnd/bkgnd_services.h"

u32 powerup_flush_needed(void) { return 0; }
void check_batteries(u32) {}
u8 idle_cache_test_enabled(void) { return 0; }
void initialize_cache_LFSR(void) {}
