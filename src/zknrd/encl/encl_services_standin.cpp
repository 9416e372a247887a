// Stand-in until SGPIO enclosure management is built: no SGPIO device.
#include "encl/encl_services.h"

u32 sendsgpio_virtualsmp_request(u8, void*, const void*, u32, u32, u32) { return 4; }
