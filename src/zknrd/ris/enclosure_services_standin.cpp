// Stand-in until the LEDs, the drive carriers' services and enclosure
// status monitoring are built: LED updates and enclosure processors'
// hot-plug calls are counted.
#include "ris/ris_services_standin.h"

u32 standin_led_updates;
u32 standin_led_updates_all;
u8 led_update_needed;
void update_drive_leds(u32 drive) {
  ++standin_led_updates;
  if (drive == 65535) ++standin_led_updates_all;
}
void update_drive_leds_in_background(void) {
  ++standin_led_updates;
  led_update_needed = 1;
}
u32 standin_sep_hotplugs[4];
void ses_handle_sep_enclosure_hotplug(u32, u32 state) {
  if (state < 4) ++standin_sep_hotplugs[state];
}
