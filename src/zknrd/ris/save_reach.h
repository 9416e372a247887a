// Whether a configuration save could reach its drives now. A command whose
// change the host cannot see from its answer (a renumbering, an erase that
// runs later) asks before it acts, so that it is never answered as refused
// after it has acted.
#pragma once

#include "kernel/types.h"

// The first drive a save would have to reach that its adapter cannot reach
// now (the save would give up at once); RIS_MAX_DRIVES when a save could
// be made, or when no configuration is installed.
u32 ris_save_blocked_by(void);
