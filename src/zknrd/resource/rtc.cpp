// Stand-in until the software clock is built: it stays unset.
#include "resource/rtc.h"

u32 rtc_ymd;
u32 rtc_hms;
void rtc_tick(void) {}
