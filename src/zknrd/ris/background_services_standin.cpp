// Stand-in until the background activities are built: no erase or rebuild
// runs unless a test says so, rapid parity initialisation takes no drive
// (each must be rebuilt normally), and suspending background work is
// counted. (Expands and the rebuild flag: bkgnd/.)
#include "ris/ris.h"
#include "ris/ris_services_standin.h"
#include "bkgnd/rebuild_services.h"

u8 standin_erase_needed;
rebuild_progress standin_rebuild_position;
u32 standin_rpi_removed;
u32 standin_background_suspended;
void erase_abort(u32, u32, u32) {}
u32 is_erase_needed(void) { return standin_erase_needed; }
void erase_restart(void) {}
u32 erase_pending(u32) { return 0; }
void erase_set_fail_sanitize_drive(u32) {}
void delete_all_media_errors(u32) {}
u32 RPI_add_drive(u32, u32) { return 0; }
void RPI_remove_drive(u32 drive, u32) {
  if (drive < RIS_MAX_DRIVES) standin_rpi_removed |= 1u << drive;
}
void RPI_init(void) {}
u32 drive_being_rebuilt(u32 drive) { return rebuild_running && standin_rebuild_position.drive_rebuilding == drive; }
rebuild_progress* rebuild_position(void) { return &standin_rebuild_position; }
void background_suspend(void) { ++standin_background_suspended; }
void background_resume(void) {}
