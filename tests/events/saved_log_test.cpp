// The event log kept in the configuration image, read by the host through
// NOTIFY ON EVENT's synchronous read.
#include <string>

#include "events_fixture.h"

namespace {

using events_test::EventsTest;
using events_test::Seen;

// Builds the text expected for a class 5 event whose first parameter is the drive number. The
// tests log event i with parameter i, so text and sequence number check each other.
std::string media(u32 unit) { return "Media exchanged detected, logical drive " + std::to_string(unit); }

TEST_F(EventsTest, ReadingFromTheOldestAfter130EventsReturnsTheLast128) {
  // Has to come before the logging: until a configuration is loaded, ris_event_section() is null
  // and nothing is saved.
  load_configuration();
  for (u32 i = 1; i <= 130; ++i) log_event(5, 0, 1, i, 0, 0, 0, 0);
  const ris_event_log* log = ris_event_section();
  EXPECT_EQ(log->count, 128u);
  // 130 entries into 128 slots: events 129 and 130 went into slots 0 and 1, so the next write goes
  // to slot 2, which now holds the oldest entry, event 3.
  EXPECT_EQ(log->next_index, 2u);

  Seen e = saved_event(true);
  ASSERT_TRUE(e.ok) << e.raw;
  EXPECT_EQ(e.sequence, 3u);
  EXPECT_EQ(e.cls, 5u);
  EXPECT_EQ(e.text, media(3));
  for (u32 i = 4; i <= 130; ++i) {
    e = saved_event();
    ASSERT_EQ(e.sequence, i) << e.raw;
    ASSERT_EQ(e.text, media(i));
  }
  e = saved_event();
  EXPECT_EQ(e.cls, 0u);
  EXPECT_EQ(e.text, "No events to report.");
  // A new entry is the next one read.
  log_event(5, 0, 1, 131, 0, 0, 0, 0);
  EXPECT_EQ(saved_event().text, media(131));
}

// A flood no host reads fills the ring; the saved log keeps the last 128,
// each with its own sequence number, and reading steps through them to its
// end.
TEST_F(EventsTest, AFloodPastTheFullRingIsSavedEntryByEntry) {
  load_configuration();
  for (u32 i = 1; i <= 400; ++i) log_event(5, 0, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(next_free_event, nullptr);
  // The last 128 of 400 events begin at 400 - 128 + 1 = 273. Only the first read asks for the
  // oldest; asking again would put the read position back to the start.
  for (u32 i = 273; i <= 400; ++i) {
    Seen e = saved_event(i == 273);
    ASSERT_EQ(e.sequence, i) << e.raw;
  }
  EXPECT_EQ(saved_event().text, "No events to report.");
}

TEST_F(EventsTest, TheReadPositionMovesOnWithEntriesTheLogOverwrites) {
  load_configuration();
  for (u32 i = 1; i <= 128; ++i) log_event(5, 0, 1, i, 0, 0, 0, 0);
  EXPECT_EQ(saved_event(true).sequence, 1u);
  EXPECT_EQ(saved_event().sequence, 2u);
  // 126 unread; five more overwrite entries 1-5, three of them unread.
  for (u32 i = 129; i <= 133; ++i) log_event(5, 0, 1, i, 0, 0, 0, 0);
  // The read position stood at entry 3. Overwriting 1-5 pushes it on to 6, which leaves 126 - 3 +
  // 5 = 128 entries to read, 6 to 133.
  for (u32 i = 6; i <= 133; ++i) ASSERT_EQ(saved_event().sequence, i);
  EXPECT_EQ(saved_event().text, "No events to report.");
}

TEST_F(EventsTest, OnlyImportantEventsAreSaved) {
  load_configuration();
  std::string text = "console";
  // These five leave the log empty: four by their class, subclass and detail, the last carrying
  // the EVENT_DO_NOT_SAVE flag.
  log_event(0, 0, 1, 0, 0, 0, 0, 0);
  log_event(2, 4, 1, 0, 0, 0, 0, 0);
  log_event(2, 5, 0, 0, 0, 0, 0, 0);
  log_event(4, 1, 0, 0, 0, 0, 0, 0);
  log_event(EVENT_DO_NOT_SAVE | 11, 0, 0, reinterpret_cast<uintptr_t>(text.data()), text.size(), 0, 0, 0);
  EXPECT_EQ(ris_event_section()->count, 0u);
  log_event(2, 1, 0, 0, 0, 0, 0, 0);
  log_event(4, 0, 2, 5, 9, 1, 0, 0xFF00);
  ASSERT_EQ(ris_event_section()->count, 2u);
  // Slot 0 holds the ECC event logged just before, so the drive event is in slot 1.
  const ris_event_entry& e = ris_event_section()->entries[1];
  EXPECT_EQ(e.event_class, 4u);
  EXPECT_EQ(e.detail, 2u);
  EXPECT_EQ(e.p1, 5u);
  EXPECT_EQ(e.p2, 9u);
  EXPECT_EQ(e.p3, 1u);
  EXPECT_EQ(e.p5, 0xFF00u);
  EXPECT_EQ(saved_event(true).text, "Controller memory ECC error limit exceeded");
  EXPECT_EQ(saved_event().text, "Drive is offline/disabled, Port=?? Box=0 Bay=6 reason=0x09");
}

TEST_F(EventsTest, ReplayOfASavedFreeTextShowsNoText) {
  load_configuration();
  EXPECT_EQ(run("event text a saved remark"), "ok\n");
  EXPECT_EQ(next_event().text, "a saved remark");  // live: the text
  Seen e = saved_event(true);                       // saved: only a stale pointer
  EXPECT_EQ(e.cls, 11u);
  // The class survives in the entry, but the characters were never copied into it.
  EXPECT_EQ(e.text, "");
}

TEST_F(EventsTest, WithoutAConfigurationNothingIsSaved) {
  log_event(2, 1, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(ris_event_section(), nullptr);
  EXPECT_EQ(saved_event(true).text, "No events to report.");
  // The host's ring doesn't depend on the configuration, so the same event still reaches the host
  // live.
  EXPECT_EQ(next_event().text, "Controller memory ECC error limit exceeded");
}

TEST_F(EventsTest, ALogReadFromTheDrivesWithIndicesOutOfRangeIsKeptWithinIt) {
  load_configuration();
  ris_event_log* log = ris_event_section();
  // Written straight into the live section, as if loaded that way; both values exceed the 128
  // entries.
  log->count = 900;
  log->next_index = 300;
  get_oldest_event();
  // In a full log the oldest entry is where the next write goes: 300 % 128 = 44.
  EXPECT_EQ(ris_host_event_ptr, 300u % 128);
  EXPECT_EQ(ris_host_events_unread, 128u);
  log_event(5, 0, 1, 7, 0, 0, 0, 0);
  EXPECT_EQ(log->entries[300 % 128].p1, 7u);
  EXPECT_EQ(log->next_index, 300u % 128 + 1);
  EXPECT_EQ(log->count, 128u);
  // The new event overwrote unread slot 44, so the read position moved on to 45 together with
  // next_index.
  EXPECT_EQ(ris_host_event_ptr, log->next_index);
}

TEST_F(EventsTest, AnHourAfterTheLastSaveTheImageIsMarkedForSaving) {
  load_configuration();
  save_ris_needed = 0;
  last_save_ris_time = OS_time_get();
  log_event(2, 1, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(save_ris_needed, 0u);
  // The clock runs at 100 ticks a second, so an hour is 360000 ticks and this is one tick past it.
  last_save_ris_time = OS_time_get() - 360001;
  log_event(2, 1, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(save_ris_needed, 1u);
}

}  // namespace
