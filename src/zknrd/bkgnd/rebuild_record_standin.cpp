// Stand-in until the rebuild activity is built: a drive is rebuildable while
// it is rebuilding in the unit (no drive is ever set aside after a failed
// rebuild), and the read-error flag is only kept.
#include "bkgnd/rebuild_record.h"

#include "ris/ris.h"

logical_data* rp_logical;
u32 standin_rebuild_read_error;

u32 rebuildable_replacement(u32 drive, physical_request*) {
  return rp_logical && drive < RIS_DRIVE_ENTRIES && rp_logical->unit_drive_state[drive] == DRIVE_REBUILDING ? 1u : 0u;
}

void rebuild_set_read_error(u32 value) { standin_rebuild_read_error = value; }
