// What the configuration gives the RAID engine besides the unit records:
// controller settings, the unit that holds a drive block, drive groups, and
// the fault injection armed by the console.
#pragma once

#include "kernel/types.h"

// The controller block's rebuild priority (0-255).
u8 controller_rebuild_priority(void);
// The unit that holds the drive block, 64 when none.
u32 ris_get_volume_id(u32 drive, u64 block);
// The drive group (array) of a unit.
u32 unit_to_array(u32 unit);
// Injected faults: armed, and their once-a-second step.
u32 fault_injection_armed(void);
void fault_injection_tick(void);
