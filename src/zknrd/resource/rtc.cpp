// The software clock.
#include "resource/rtc.h"

#include "cli/uart.h"
#include "os/os.h"

// Keeps the date and time in two words, a packed date and the seconds of the day, where a zero
// date also means the clock is unset. set_rtc checks its fields and stores both words. From then
// on rtc_tick advances the seconds and moves the date on at midnight; before that it only counts
// irc_hms. The readers unpack the words by shifts and divisions and take no lock.
u32 rtc_ymd;
u32 rtc_hms;
u32 irc_hms;
u8 days_per_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

constexpr u32 kSecondsPerDay = 86400;

constexpr bool leap_year(u32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr u32 month_length(u32 year, u32 month) {
  constexpr u8 kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Length 0 makes set_rtc refuse any day, so it needs no month check of its own.
  if (month < 1 || month > 12) return 0;
  return month == 2 && leap_year(year) ? 29 : kLengths[month - 1];
}
static_assert(month_length(2000, 2) == 29 && month_length(2100, 2) == 28 && month_length(2012, 2) == 29);

}  // namespace

int set_rtc(u32 century, u32 year, u32 month, u32 day, u32 hour, u32 minute, u32 second) {
  if (century > 99 || year > 99 || hour > 23 || minute > 59 || second > 59) return RTC_INVALID;
  const u32 full_year = century * 100 + year;
  if (day < 1 || day > month_length(full_year, month)) return RTC_INVALID;
  // Under the global lock so that the heartbeat's tick never mixes the old
  // date with the new time.
  OS_global_lock_guard lock;
  rtc_hms = hour * 3600 + minute * 60 + second;
  // 5 March 2024 packs to 0x07E80305. The day is at least 1, so a set date is never 0, even in
  // year 0.
  rtc_ymd = full_year << 16 | month << 8 | day;
  return RTC_OK;
}

void rtc_tick(void) {
  if (!rtc_ymd) {
    ++irc_hms;
    return;
  }
  if (++rtc_hms < kSecondsPerDay) return;
  rtc_hms = 0;
  u32 year = rtc_ymd >> 16;
  u32 month = (rtc_ymd >> 8) & 0xFF;
  u32 day = (rtc_ymd & 0xFF) + 1;
  // No month is shorter than 28 days, so the table matters only past that.
  if (day > 28) {
    // February's entry is refreshed before the lookup: after 28 February 2024 the day is 29, not
    // above 29, and stands.
    if (month == 2) days_per_month[1] = leap_year(year) ? 29 : 28;
    // A month outside 1-12 (never set so, but the word is writable) has no
    // length: its day moves on to the next month.
    u32 length = (month >= 1 && month <= 12) ? days_per_month[month - 1] : 0;
    if (day > length) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  rtc_ymd = (year & 0xFFFF) << 16 | month << 8 | day;
}

u32 rtc_initialized(void) { return rtc_ymd != 0; }
u32 rtc_year(void) { return rtc_ymd >> 16; }
u32 rtc_month(void) { return (rtc_ymd >> 8) & 0xFF; }
u32 rtc_day(void) { return rtc_ymd & 0xFF; }
u32 rtc_hour(void) { return rtc_hms / 3600; }
u32 rtc_minute(void) { return (rtc_hms / 60) % 60; }
u32 rtc_second(void) { return rtc_hms % 60; }

// With the date in the upper half, timestamps compare in time order, and those from an unset clock
// sort below all dated ones.
u64 rtc_timestamp(void) {
  u32 ymd = rtc_ymd;
  if (!ymd) return irc_hms;
  return static_cast<u64>(ymd) << 32 | rtc_hms;
}

void rtc_print_ts(const char* prefix, u64 timestamp) {
  u32 ymd = static_cast<u32>(timestamp >> 32);
  u32 hms = static_cast<u32>(timestamp);
  if (prefix) UART_Print("%s", prefix);
  UART_Print("%u/%02u/%04u %u:%02u:%02u\n", (ymd >> 8) & 0xFF, ymd & 0xFF, ymd >> 16, hms / 3600, (hms / 60) % 60,
             hms % 60);
}

void rtc_print_time(const char* prefix) { rtc_print_ts(prefix, static_cast<u64>(rtc_ymd) << 32 | rtc_hms); }
