// Stand-in until the SGPIO backplane road is built: SGPIO's drive-present
// map updates are counted.
#include "pal/hot_plug_services.h"

u32 standin_sgpio_presentmap_updates;

void sgpio_update_enclosure_drive_presentmap(u32, u32) { ++standin_sgpio_presentmap_updates; }
