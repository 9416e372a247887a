// Stand-in until the drive-adapter device table and the enclosure records
// are built: no drive is known to sit in a box, no port is known, and no
// expander phy is known to lead anywhere.
#include "parse/event_log.h"

u32 event_drive_box_bay(u32) { return 0xFF00; }

u32 event_drive_port(u32, char port[2], u8* port_box) {
  port[0] = port[1] = '?';
  *port_box = 0;
  return 0;
}

u32 event_box_port(u32, char port[2]) {
  port[0] = port[1] = '?';
  return 0;
}

const char* event_box_name(u32) { return "Unknown"; }

u32 event_attached_device_of_phy(u32, u32, event_attached_device* out) {
  *out = {};
  return 0;
}
