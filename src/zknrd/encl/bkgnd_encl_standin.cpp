// Stand-in until enclosure monitoring is built: the cabling check has
// nothing to report.
#include "bkgnd/bkgnd_services.h"

void update_box_cabling_status(void) {}
