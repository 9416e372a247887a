// Settings kept in the configuration (controller parameters, the cache's
// layout, a volume's label and device identifier, the surface and
// monitoring intervals, the console's configuration fields): each is saved
// to the drives as it is set. While that save would not be made (a unit
// waits for its missing drives, the start left the configuration held
// until the host accepts the volumes' state, or a drive the save needs
// cannot be reached), the setting is refused before it acts, with the
// reason in words: answered as done, it would be gone at the next start.
// (Defined with the controller parameters, the first setting refused so.)
#pragma once

#include "kernel/types.h"

struct logical_request;

// True, with the console line "<what> refused: <reason>", when a
// configuration save asked for now would not reach the drives. False when
// no configuration is loaded (nothing is saved then).
bool setting_cannot_be_saved(const char* what);

// The same for a controller command: status 0x10 when refused.
bool bmic_refuse_unsaved_setting(logical_request* request, const char* what);
