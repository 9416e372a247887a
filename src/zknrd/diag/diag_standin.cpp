// Stand-in until the embedded diagnostics are built: no test is queued.
#include "bkgnd/bkgnd_services.h"

void process_diag_tests(void) {}
