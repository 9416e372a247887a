// Stand-in until the service framework is built: no service runs.
#include "bkgnd/bkgnd_services.h"

void services_update(u32) {}
