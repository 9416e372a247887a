// Stand-in until the drive carriers' services are built: the saves of
// every carrier's tray data are counted.
#include "encl/tray_data.h"

u32 standin_tray_data_all_saves;

void save_vctd_all_drives(void) { ++standin_tray_data_all_saves; }
