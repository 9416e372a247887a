// Stand-in until the controller commands' fault injection is built: no
// fault is ever armed.
#include "ris/engine_services.h"

u32 fault_injection_armed(void) { return 0; }
void fault_injection_tick(void) {}
