// Stand-in until SGPIO enclosure management and the embedded diagnostics
// are built: no SGPIO device, and the diagnostics finish every request
// untouched.
#include "encl/encl_services.h"

u32 sendsgpio_virtualsmp_request(u8, void*, const void*, u32, u32, u32) { return 4; }
u32 diag_main(logical_request*, u64*) { return 1; }
