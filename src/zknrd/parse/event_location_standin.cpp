// Stand-in until the enclosure records are built: no box has a storage
// system name.
#include "parse/event_log.h"

const char* event_box_name(u32) { return "Unknown"; }
