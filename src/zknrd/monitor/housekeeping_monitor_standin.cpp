// Stand-in until the monitor-and-performance store and the periodic
// sampling are built: a drive's sample has nothing to report, no counter
// holds a value, and the management processor asks for no temperature poll.
#include "bkgnd/bkgnd_services.h"

u32 performance_task(u32, u32, u32) { return 0; }
u32 mp_get(u32, u32, u32) { return 0; }
u32 ps_bkgnd_sampling_control(void) { return 0; }
void ps_clear_bkgnd_sampling_control(void) {}
u32 orlin_command_fetch_interval(void) { return 0; }
