// Stand-in until enclosure status monitoring is built: the status pages and
// an enclosure's temperature check have nothing to report and no debug page
// is read.
#include "bkgnd/bkgnd_services.h"

void ses_check_status_page(u32) {}
void enclosure_drive_overheated_check(u32) {}
void ses_debug_page(u32, u32, u32) {}
