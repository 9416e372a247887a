// Stand-in until the drive carriers' services are built: carrier tray-data
// saves are counted.
#include "ris/ris_services_standin.h"

u32 standin_tray_data_saves;
void save_vesta_carrier_tray_data(u32, u32) { ++standin_tray_data_saves; }
