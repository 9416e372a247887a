// The software clock: set by the host, advanced once a second by the
// heartbeat, read without a lock by the console's time prefix and the logs.
#pragma once

#include "kernel/types.h"

// Year in bits 16-31 (in full), month in bits 8-15, day in bits 0-7; 0 while
// unset.
extern u32 rtc_ymd;
extern u32 rtc_hms;  // seconds of the day, 0-86399
extern u32 irc_hms;  // seconds counted while the clock is unset
extern u8 days_per_month[12];

enum rtc_status : int {
  RTC_OK = 0,
  RTC_INVALID = -1,  // a field out of range: the clock is unchanged
};

// Sets the date and time; refuses a field out of range (month 1-12, a day
// of that month, hour below 24, minute and second below 60, century and
// year below 100) and then leaves the clock as it was.
int set_rtc(u32 century, u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second);
// One second passes (heartbeat, under the global lock).
void rtc_tick(void);

[[nodiscard]] u32 rtc_initialized(void);
[[nodiscard]] u32 rtc_year(void);
[[nodiscard]] u32 rtc_month(void);
[[nodiscard]] u32 rtc_day(void);
[[nodiscard]] u32 rtc_hour(void);
[[nodiscard]] u32 rtc_minute(void);
[[nodiscard]] u32 rtc_second(void);
// rtc_ymd << 32 | rtc_hms, or irc_hms alone while the clock is unset.
[[nodiscard]] u64 rtc_timestamp(void);
// "[prefix]m/dd/yyyy h:mm:ss\n" of the clock, or of a timestamp.
void rtc_print_time(const char* prefix);
void rtc_print_ts(const char* prefix, u64 timestamp);
