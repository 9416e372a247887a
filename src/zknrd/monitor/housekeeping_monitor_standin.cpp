// Stand-in until the periodic sampling is built: the management processor
// asks for no temperature poll.
#include "bkgnd/bkgnd_services.h"

u32 ps_bkgnd_sampling_control(void) { return 0; }
void ps_clear_bkgnd_sampling_control(void) {}
u32 orlin_command_fetch_interval(void) { return 0; }
