// Box naming and counting as other subsystems read them.
#pragma once

#include "kernel/types.h"

// The number of boxes 0-15 in use; with `counts` (12 bytes) also the
// counts by kind of box.
u32 total_number_of_enclosures(u8* counts);
// A device's box-on-port number and port id (two characters, the first in
// the high byte), also for a device in no box; path 4 is its active path.
void get_dev_nobox_portid(u32 device, u32 path, u8* box_on_port, u16* port_id);
// The two-character port id of a device's port, following its parents to
// the expander that reports connector references; "??" when none leads there.
u16 GetSSPortID(u32 device, u32 port);

// Recomputes every box's port id, hop count and box on port, and shows the
// new number on the displays of the boxes that changed.
void update_box_on_port(void);
// 1 when the first box in use is internal; 0 when it is external or no box
// is in use.
u32 is_int_drive_backplane_attached(void);
// The console's listing of the boxes in use.
void show_box_info(void);
