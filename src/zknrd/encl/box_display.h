// The boxes' control pages as the LED and display code sends them, and the
// box number on a box's display.
#pragma once

#include "kernel/types.h"

// Writes two 7-bit characters to the box's vendor display element and
// sends the control page: 0 when sent; 1 when the box has no display
// element, no control page or no active IO module.
u32 ses_send_seven_seg_dsply_data(u32 box, u8 char1, u8 char2, u32 mode);
// Shows the box's connector and box on port on its display.
void ses_show_box_number(u32 box);

// Whether an LED or display send waits for its command (every caller but
// the PARSE task once it takes host commands).
bool encl_led_send_waits(void);
// With bays numbered by expander phys: the array elements of the box's
// control page selected just where an expander phy of the active IO
// module's chain has an end device (`refresh`: the phys read again first).
void encl_select_bays_by_expander_phys(u32 box, bool refresh);
// Sends the control page of the box's active IO module (its page length +
// 4 bytes): the driver status, 4 when there is nothing to send.
u32 encl_send_control_page(u32 box, bool wait);
