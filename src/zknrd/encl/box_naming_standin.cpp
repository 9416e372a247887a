// Stand-in until box naming and counting are built: boxes are counted
// without their kinds, and a device outside a box has no port id.
#include "encl/box_naming.h"

#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "kernel/vmk.h"

namespace {
constexpr u32 kBoxes = 16;
constexpr u32 kCountBytes = 12;
constexpr u16 kUnknownPort = ('?' << 8) | '?';
}  // namespace

u32 total_number_of_enclosures(u8* counts) {
  u32 n = 0;
  for (u32 b = 0; b < kBoxes; ++b)
    if (sas_enclosure[b].in_use) ++n;
  if (counts) vmk_Memset(counts, 0, kCountBytes);
  return n;
}

void get_dev_nobox_portid(u32 device, u32, u8* box_on_port, u16* port_id) {
  *box_on_port = 0;
  *port_id = 0;
  if (device >= MAX_DRIVES) {
    *port_id = kUnknownPort;
    return;
  }
  u8 box = drive_params ? drive_params[device].box_index : 255;
  if (box <= kBoxes) {
    *box_on_port = sas_enclosure[box].box_on_port;
    *port_id = sas_enclosure[box].port_id;
  }
}

u16 GetSSPortID(u32, u32) { return kUnknownPort; }
