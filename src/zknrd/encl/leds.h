// The drive-bay LED update's state. update_drive_leds and
// update_drive_leds_in_background are declared in encl/encl.h and
// ris/ris_services.h, ses_drive_locate_led in bkgnd/bkgnd_services.h.
#pragma once

#include "kernel/types.h"

// Per drive: its LEDs must be recomputed.
extern u8 drive_led_update_needed[32];
// An update was left to the background task.
extern u8 led_update_needed;
// A pass runs; a request made meanwhile asks it for one more.
extern u8 update_leds_busy;
extern u8 update_leds_again;
