// Stand-in until the expand activity is built: no unit ever expands.
#include "bkgnd/expand_services.h"

u32 expand_pending(u32) { return 0; }
logical_data* expand_old_logical_data(u32) { return nullptr; }
logical_data* expand_new_logical_data(u32) { return nullptr; }
u64 expand_blocks_converted(u32) { return 0; }
