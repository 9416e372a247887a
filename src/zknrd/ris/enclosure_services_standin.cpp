// Stand-in until the drive carriers' services and enclosure status
// monitoring are built: carrier tray-data saves and enclosure processors'
// hot-plug calls are counted.
#include "ris/ris_services_standin.h"

u32 standin_tray_data_saves;
void save_vesta_carrier_tray_data(u32, u32) { ++standin_tray_data_saves; }
u32 standin_sep_hotplugs[4];
void ses_handle_sep_enclosure_hotplug(u32, u32 state) {
  if (state < 4) ++standin_sep_hotplugs[state];
}
