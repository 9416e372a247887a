// Stand-in until the rebuild activity and the media-error log are built: no
// rebuild runs, so no block of a rebuilding drive counts as rebuilt, and no
// unreadable block is known.
#include "bkgnd/rebuild_services.h"

u8 rebuild_running;
u32 rebuild_unit(void) { return 0; }
u32 reading_from_rebuilt_blocks(physical_request*, u32) { return 1; }
u32 short_circuit_ure(physical_request*) { return 0; }
