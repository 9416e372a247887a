// The software clock.
#pragma once

#include "kernel/types.h"

extern u32 rtc_ymd;  // month in bits 8-15, day in bits 0-7; 0 while unset
extern u32 rtc_hms;  // seconds of the day
void rtc_tick(void);
