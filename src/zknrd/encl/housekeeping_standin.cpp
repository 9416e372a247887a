// Stand-in until enclosure status monitoring, SES pages and the LED code are
// built: the status pages and an enclosure's temperature check have nothing
// to report, no debug page is read, the locate LEDs stay as they are, and
// the boxes' enclosure processors are those of the box records.
#include "bkgnd/bkgnd_services.h"

void ses_check_status_page(u32) {}
void enclosure_drive_overheated_check(u32) {}
void ses_debug_page(u32, u32, u32) {}
void ses_drive_locate_led(void) {}
