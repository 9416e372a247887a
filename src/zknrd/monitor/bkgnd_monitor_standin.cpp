// Stand-in until periodic sampling is built: nothing is sampled.
#include "bkgnd/bkgnd_services.h"

void drvr_initiate_periodic_sampling(void) {}
