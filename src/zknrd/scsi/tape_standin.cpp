// Stand-in until the tape support is built: no slot is taken for a tape
// device, so nothing is ever cleared.
#include "scsi/tape.h"

u32 tape_drive_present(u32) { return 0; }
void clear_tape_drive_params(u32) {}
