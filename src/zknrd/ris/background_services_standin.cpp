// Stand-in until the erase activity is built: no erase runs unless a test
// says so. (The rebuild, rapid parity initialisation, the pauses and the
// media-error log: bkgnd/.)
#include "ris/ris.h"
#include "ris/ris_services_standin.h"

u8 standin_erase_needed;
void erase_abort(u32, u32, u32) {}
u32 is_erase_needed(void) { return standin_erase_needed; }
void erase_restart(void) {}
u32 erase_pending(u32) { return 0; }
void erase_set_fail_sanitize_drive(u32) {}
