// Stand-in until the erase activity and rapid parity initialisation are
// built: no erase runs unless a test says so, and rapid parity
// initialisation takes no drive (each must be rebuilt normally). (The
// rebuild, the pauses and the media-error log: bkgnd/.)
#include "ris/ris.h"
#include "ris/ris_services_standin.h"

u8 standin_erase_needed;
u32 standin_rpi_removed;
void erase_abort(u32, u32, u32) {}
u32 is_erase_needed(void) { return standin_erase_needed; }
void erase_restart(void) {}
u32 erase_pending(u32) { return 0; }
void erase_set_fail_sanitize_drive(u32) {}
u32 RPI_add_drive(u32, u32) { return 0; }
void RPI_remove_drive(u32 drive, u32) {
  if (drive < RIS_MAX_DRIVES) standin_rpi_removed |= 1u << drive;
}
void RPI_init(void) {}
