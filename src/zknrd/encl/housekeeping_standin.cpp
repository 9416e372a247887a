// Stand-in until enclosure status monitoring, SES pages and the LED code are
// built: the status pages and an enclosure's temperature check have nothing
// to report, no debug page is read, the locate LEDs stay as they are, and
// the boxes' enclosure processors are what a test puts in the table.
#include "bkgnd/bkgnd_services.h"

u16 enclosure_sep_device[16][2] = {{30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30},
                                   {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}};
u8 enclosure_sep_failures[16][2];
u8 enclosure_debug_page_done[16];

void ses_check_status_page(u32) {}
void enclosure_drive_overheated_check(u32) {}
void ses_debug_page(u32, u32, u32) {}
void ses_drive_locate_led(void) {}
