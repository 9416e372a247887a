// Stand-in until the deferred drive-firmware update is built: no drive
// waits for a time stamp; the calls are counted.
#include "bkgnd/ddff.h"

u32 standin_ddff_time_updates;

void ddff_update_time(void) { ++standin_ddff_time_updates; }
