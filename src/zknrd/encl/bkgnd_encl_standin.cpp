// Stand-in until enclosure monitoring is built: the cabling check names the
// boxes and has nothing to report.
#include "bkgnd/bkgnd_services.h"
#include "encl/box_naming.h"

void update_box_cabling_status(void) { update_box_on_port(); }
