// Stand-in until the monitoring is built: no volume flags, no failure
// suppression or save deferral.
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_services_standin.h"

u8 io_path_failure_suppressed(void) { return 0; }
u8 io_path_save_deferred(void) { return 0; }
