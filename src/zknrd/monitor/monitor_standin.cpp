// Stand-in until monitoring is built: no black box, no sampling, no
// allocation log, no drive's monitoring data read.
#include "monitor/monitor.h"

void* periodic_sampling_host_address;
void init_bb_sob_data(void) {}
void bb_sob_put_data(u32, const void*) {}
void device_info_init(void) {}
