// What the controller commands give the RAID engine's heartbeat: the fault
// injection the host arms, and its once-a-second step. (The controller
// block's settings, the unit that holds a drive block and the drive groups
// come from the configuration itself: ris/ris.h, ris/membership.h.)
#pragma once

#include "kernel/types.h"

// Injected faults: armed, and their once-a-second step.
u32 fault_injection_armed(void);
void fault_injection_tick(void);
