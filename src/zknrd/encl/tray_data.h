// The drive carriers' tray data as the host's wellness command sees it.
#pragma once

#include "kernel/types.h"

// Writes the tray data of every drive that has a carrier (on the first
// clock setting of a run and on a new server serial number).
void save_vctd_all_drives(void);
// Times save_vctd_all_drives was called (the stand-in's count, for tests).
extern u32 standin_tray_data_all_saves;
