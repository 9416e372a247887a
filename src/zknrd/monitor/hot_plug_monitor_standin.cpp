// Stand-in until the monitor-and-performance data are built: a hot-plugged
// drive's data are counted as read; the status word is kept.
#include "pal/hot_plug_services.h"

u32 mp_status;
u32 standin_mp_data_reads;

void read_hot_plugged_mp_data(u32 drive) {
  if (drive < 32) standin_mp_data_reads |= 1u << drive;
}
