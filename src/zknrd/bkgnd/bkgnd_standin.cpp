// Stand-ins until the other background activities are built: their steps
// have nothing to do.
#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "os/os.h"

u32 diag_data_retention_testing_active(void) { return 0; }
