// Stand-in until the enclosure services are built: enclosure records are a
// table the tests fill; LED updates, carrier tray-data saves and enclosure
// processors' hot-plug calls are counted.
#include "ris/ris_services_standin.h"

ris_enclosure_fields standin_enclosures[RIS_BOXES + 1];
u32 standin_led_updates;
u32 standin_tray_data_saves;

ris_enclosure_fields* ris_enclosure(u32 box) { return box <= RIS_BOXES ? &standin_enclosures[box] : nullptr; }
void save_vesta_carrier_tray_data(u32, u32) { ++standin_tray_data_saves; }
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
