// The software clock: setting it, its roll-overs and its prints.
#include <cstdint>
#include <string>

#include "console.h"
#include "resource/rtc.h"

namespace {

using Rtc = utiltest::ConsoleTest;

struct Date {
  uint32_t year, month, day, hour, minute, second;
};

// The fields are read one by one, which is consistent here because the clock moves only when a
// test calls rtc_tick().
Date now() { return {rtc_year(), rtc_month(), rtc_day(), rtc_hour(), rtc_minute(), rtc_second()}; }

std::string text(const Date& d) {
  char b[64];
  snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", d.year, d.month, d.day, d.hour, d.minute, d.second);
  return b;
}

TEST_F(Rtc, SetAcceptsValidFieldsAndRefusesOthersUnchanged) {
  ASSERT_EQ(set_rtc(20, 15, 3, 3, 14, 5, 9), RTC_OK);
  // The date is packed as year, month and day in one word, and the time is seconds since midnight:
  // 14:05:09 is 50709.
  EXPECT_EQ(rtc_ymd, (2015u << 16) | (3u << 8) | 3u);
  EXPECT_EQ(rtc_hms, 14u * 3600 + 5 * 60 + 9);

  // Century and year are separate arguments, each refused at 100, so the year 2000 is given as 20
  // and 0. The day is checked against the length of its month in that year.
  struct Case {
    uint32_t century, year, month, day, hour, minute, second;
    int result;
  } cases[] = {
      {20, 0, 1, 1, 0, 0, 0, RTC_OK},       // first second of 2000
      {20, 99, 12, 31, 23, 59, 59, RTC_OK}, // last second of 2099
      {20, 12, 2, 29, 12, 0, 0, RTC_OK},    // leap day
      {20, 0, 2, 29, 12, 0, 0, RTC_OK},     // 2000 is a leap year
      {20, 13, 2, 29, 12, 0, 0, RTC_INVALID},
      {21, 0, 2, 29, 12, 0, 0, RTC_INVALID},  // 2100 is not
      {20, 15, 4, 31, 0, 0, 0, RTC_INVALID},
      {20, 15, 0, 1, 0, 0, 0, RTC_INVALID},
      {20, 15, 13, 1, 0, 0, 0, RTC_INVALID},
      {20, 15, 255, 1, 0, 0, 0, RTC_INVALID},
      {20, 15, 1, 0, 0, 0, 0, RTC_INVALID},
      {20, 15, 1, 32, 0, 0, 0, RTC_INVALID},
      {20, 15, 1, 1, 24, 0, 0, RTC_INVALID},
      {20, 15, 1, 1, 0, 60, 0, RTC_INVALID},
      {20, 15, 1, 1, 0, 0, 60, RTC_INVALID},
      {20, 100, 1, 1, 0, 0, 0, RTC_INVALID},
      {100, 15, 1, 1, 0, 0, 0, RTC_INVALID},
  };
  for (const auto& c : cases) {
    // Every case starts from the same known time, so a refused call that changed even one field
    // would show up below.
    ASSERT_EQ(set_rtc(20, 15, 3, 3, 14, 5, 9), RTC_OK);
    EXPECT_EQ(set_rtc(c.century, c.year, c.month, c.day, c.hour, c.minute, c.second), c.result)
        << c.century << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
        << c.second;
    if (c.result == RTC_OK) {
      EXPECT_EQ(text(now()), text({c.century * 100 + c.year, c.month, c.day, c.hour, c.minute, c.second}));
    } else {
      EXPECT_EQ(text(now()), "2015-03-03 14:05:09");
    }
  }
}

TEST_F(Rtc, TickRollsOver) {
  struct Case {
    Date from;
    Date to;
  } cases[] = {
      {{2015, 3, 3, 14, 5, 9}, {2015, 3, 3, 14, 5, 10}},
      {{2015, 3, 3, 14, 5, 59}, {2015, 3, 3, 14, 6, 0}},     // minute
      {{2015, 3, 3, 14, 59, 59}, {2015, 3, 3, 15, 0, 0}},    // hour
      {{2015, 3, 3, 23, 59, 59}, {2015, 3, 4, 0, 0, 0}},     // day
      {{2015, 4, 30, 23, 59, 59}, {2015, 5, 1, 0, 0, 0}},    // 30-day month
      {{2015, 1, 31, 23, 59, 59}, {2015, 2, 1, 0, 0, 0}},    // 31-day month
      {{2012, 2, 28, 23, 59, 59}, {2012, 2, 29, 0, 0, 0}},   // leap year
      {{2012, 2, 29, 23, 59, 59}, {2012, 3, 1, 0, 0, 0}},
      {{2013, 2, 28, 23, 59, 59}, {2013, 3, 1, 0, 0, 0}},
      {{2000, 2, 28, 23, 59, 59}, {2000, 2, 29, 0, 0, 0}},   // divisible by 400
      {{2100, 2, 28, 23, 59, 59}, {2100, 3, 1, 0, 0, 0}},    // by 100 only
      {{2012, 12, 31, 23, 59, 59}, {2013, 1, 1, 0, 0, 0}},   // year
  };
  for (const auto& c : cases) {
    // A full year is split for set_rtc: 2100 becomes century 21 and year 0.
    ASSERT_EQ(set_rtc(c.from.year / 100, c.from.year % 100, c.from.month, c.from.day, c.from.hour, c.from.minute,
                      c.from.second),
              RTC_OK);
    rtc_tick();
    EXPECT_EQ(text(now()), text(c.to)) << "from " << text(c.from);
  }

  // A leap February followed by a common one: the month's length is
  // recomputed every year.
  ASSERT_EQ(set_rtc(20, 12, 2, 28, 23, 59, 59), RTC_OK);
  // From 28 February 2012 to 28 February 2013 is 366 days, because the leap day lies between. The
  // 31622400 ticks fit in an int.
  for (int i = 0; i < 366 * 86400; ++i) rtc_tick();
  EXPECT_EQ(text(now()), "2013-02-28 23:59:59");
  // This tick must go straight to March. A length of 29 left over from 2012 would give 29 February
  // 2013.
  rtc_tick();
  EXPECT_EQ(text(now()), "2013-03-01 00:00:00");
}

TEST_F(Rtc, TickNeverReadsPastTheMonthTable) {
  // The clock word is writable from anywhere; a month outside 1-12 moves on
  // without reading a month length.
  rtc_ymd = (2015u << 16) | (13u << 8) | 31u;
  // 86399 is the last second of a day, so a single tick carries through to the day and the month.
  // Month 13 then wraps to January of the next year, while month 0 moves up to January of the same
  // year.
  rtc_hms = 86399;
  rtc_tick();
  EXPECT_EQ(text(now()), "2016-01-01 00:00:00");
  rtc_ymd = (2015u << 16) | (0u << 8) | 31u;
  rtc_hms = 86399;
  rtc_tick();
  EXPECT_EQ(text(now()), "2015-01-01 00:00:00");
}

TEST_F(Rtc, UnsetClockCountsSecondsForTimestamps) {
  // The test needs a clock that has not been set yet, since set_rtc marks it as initialized.
  EXPECT_EQ(rtc_initialized(), 0u);
  for (int i = 0; i < 5; ++i) rtc_tick();
  EXPECT_EQ(rtc_timestamp(), 5u);
  // This timestamp is taken before the clock is set: its upper half, the date, is zero and its
  // lower half is the count of 5 seconds. It therefore sorts before any timestamp of a set clock
  // and prints with a zero date.
  u64 before = rtc_timestamp();
  ASSERT_EQ(set_rtc(20, 15, 3, 3, 14, 5, 9), RTC_OK);
  EXPECT_EQ(rtc_initialized(), 1u);
  rtc_tick();
  // Once the clock is set, the date word fills the upper 32 bits and the seconds of the day the
  // lower ones, so timestamps compare in order of time.
  EXPECT_EQ(rtc_timestamp(), (static_cast<u64>(rtc_ymd) << 32) | (14u * 3600 + 5 * 60 + 10));
  EXPECT_EQ(irc_hms, 5u);  // no longer counted once set

  // Reading the log here drops any earlier lines, so the text below comes from the three prints
  // alone.
  output();
  rtc_print_ts("was ", before);
  rtc_print_ts(nullptr, rtc_timestamp());
  rtc_print_time("now: ");
  std::string out = output();
  EXPECT_NE(out.find("was 0/00/0000 0:00:05\n"), std::string::npos) << out;
  EXPECT_NE(out.find("3/03/2015 14:05:10\n"), std::string::npos) << out;
  EXPECT_NE(out.find("now: 3/03/2015 14:05:10\n"), std::string::npos) << out;
}

}  // namespace
