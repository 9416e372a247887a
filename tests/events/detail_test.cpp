// What an event record holds: its text and class data by event, the event
// word of the CISS configuration table, the do-not-save flag, and the
// lockup of an event logged before the notifier is up.
#include <chrono>
#include <cstring>
#include <string>

#include "events_fixture.h"
#include "kernel/sched.h"
#include "resource/logical_request.h"

namespace {

using events_test::EventsTest;

// Builds one record through fill_detail alone, with no event queue involved. The parameters p1 to
// p5 mean something different for each class, and saved defaults to 0, a live event whose pointer
// parameters may be followed.
event_record detail(u32 cls, u32 subclass, u32 d, u64 p1 = 0, u64 p2 = 0, u32 p3 = 0, u32 p4 = 0, u32 p5 = 0,
                    u32 saved = 0) {
  event_record r;
  // The record starts as 0xA5 bytes, so a byte fill_detail leaves untouched shows up as 0xA5.
  // Without this, the checks for zero bytes and empty texts below could pass by luck.
  std::memset(&r, 0xA5, sizeof r);
  fill_detail(&r, cls, subclass, d, p1, p2, p3, p4, p5, saved);
  return r;
}

// The length is bounded by the field, so a text without a terminator cannot run on into whatever
// follows the record.
std::string text_of(const event_record& r) { return std::string(r.text, strnlen(r.text, sizeof r.text)); }

TEST(EventDetail, TextsByEvent) {
  // Box and bay come packed as box << 8 | bay, in p4 for class 1 and p5 for 4/0: 0x0307 gives
  // Box=3 Bay=7. With 0xFF00 the box prints as 0 and the bay as the drive plus one, so drive 4
  // gives Bay=5. For 5/1/1, p2 is the upper half of the block address and p3 the lower, with p4
  // blocks: 0x2 and 0x10 with 8 blocks run from 0x200000010 to 0x200000017. For class 12 only the
  // low byte of p1 is printed: 0x1E3 gives 0xE3, which is 227.
  struct {
    u32 cls, subclass, d;
    u64 p1, p2;
    u32 p3, p4, p5;
    const char* text;
  } cases[] = {
      {0, 0, 2, 0, 0, 0, 0, 0, "Event timeout reached; no events to report."},
      {0, 1, 0, 0, 0, 0, 0, 0, "Event queue overflow."},
      {0, 0, 7, 0, 0, 0, 0, 0, ""},
      {1, 0, 1, 4, 1, 0, 0x0307, 0, "Hot-plug drive inserted, Port=?? Box=3 Bay=7"},
      {1, 0, 0, 4, 1, 0, 0xFF00, 0, "Hot-plug drive removed, Port=?? Box=0 Bay=5"},  // in no box
      {1, 1, 0, 0, 2, 6, 0, 0, "Power supply removed. Port=?? Box=6"},
      {1, 3, 1, 0, 0, 2, 0, 0, "UPS connected to power supply. Port=?? Box=2"},
      {1, 4, 1, 1, 0, 0, 0, 0, "Redundant controller B inserted"},
      {1, 6, 8, 2, 0, 0, 0, 0, "External array controller removed, Port=??, storage system 0 - Unknown"},
      {2, 0, 0, 2, 0, 0, 0, 0, "More than one cable attached to SCSI port 2 "},
      {2, 4, 5, 0, 0, 0, 0, 0, "Cache module flash memory is missing (but Super cap is attached)"},
      {2, 4, 3, 0, 0, 0, 0, 0, ""},
      {2, 6, 0, 1, 9, 4, 0, 0, "Expander Phy Err Thresh Exceeded, Port=?? Box=1 Exp=9 Phy=4"},
      {2, 6, 10, 1, 9, 4, 2, 0, "Expander Link Up, Port=?? Box=1 Exp=9 Phy=4 Port on module=2"},
      {2, 6, 11, 1, 9, 4, 0, 0, "Expander Link Down, Port=?? Box=1 Device=9 Phy=4"},
      {2, 7, 0, 255, 1, 1, 0, 0, "Unsupported Redundant Cabling detected, Port=??"},
      {2, 8, 0, 12, 0xBEEF, 0, 0, 0, "PCI-E LL correctable errors, count=12, LLErrStatus=0x0000BEEF"},
      {2, 9, 0, 3, 0, 0, 0, 0, "Enclosure IO management failure - no management Box=3"},
      {3, 0, 9, 0, 0, 0, 0, 0, "Invalid Detail"},
      {3, 1, 2, 0, 0, 0, 0, 0, "Power supply now operational"},
      {3, 4, 1, 2, 1, 3, 70, 65, "Controller temperature warning, Controller=2 Sensor=1:3 Temp=70 Limit=65"},
      {4, 0, 0, 3, 0x17, 1, 0, 0x0205, "Physical drive failure, Port=?? Box=2 Bay=5 reason=0x17"},
      {4, 0, 3, 3, 0x17, 1, 0, 0x0205, "Drive is re-enabled, Port=?? Box=2 Bay=5"},
      {4, 1, 3, 3, 5, 1, 0x0102, 0, "SSD Wear Status: 5 percent threshold passed, Port=?? Box=1 Bay=2"},
      {4, 1, 3, 3, 56, 0, 0x0102, 0, "SSD Wear Status: 56 days threshold passed, Port=?? Box=1 Bay=2"},
      {5, 0, 0, 2, 0, 3, 0, 0, "State change, logical drive 2, new state=DEGRADED"},
      {5, 0, 0, 2, 0, 99, 0, 0, "State change, logical drive 2, new state=INVALID"},
      {5, 0, 2, 1, 6, 1, 0, 0, "Rebuild abort - read err, LDrv=1 Port=?? Box=0 Bay=7"},
      {5, 1, 1, 1, 0x2, 0x10, 8, 0, "Rebuild URE, LDrv=1 LBA=0x200000010-0x200000017"},
      {5, 2, 7, 4, 12, 0, 0, 0, "Surface Analysis Pass Information, LDrv=4 Number of passes=12"},
      {6, 0, 0, 0, 0, 0, 0, 0, "Redundant controller status change"},
      {7, 0, 0, 0, 0, 0, 0, 0, ""},
      {12, 0, 0, 0x1E3, 0xABC, 0, 0, 0, "Previous Firmware Lockup Detected, Lockup Code=227 Detail=0x00000ABC"},
      {13, 0, 0, 0, 0, 0, 0, 0, ""},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(std::to_string(t.cls) + "/" + std::to_string(t.subclass) + "/" + std::to_string(t.d));
    event_record r = detail(t.cls, t.subclass, t.d, t.p1, t.p2, t.p3, t.p4, t.p5);
    EXPECT_EQ(text_of(r), t.text);
    // The last byte was 0xA5 before the call, so a zero here was written by fill_detail, even for
    // events with an empty text.
    EXPECT_EQ(r.text[sizeof r.text - 1], 0);
  }
}

TEST(EventDetail, ClassDataOfDriveStatusAndVolumeStateChange) {
  // log_event (4, 0, detail, drive, reason, configured, spared, box << 8 | bay)
  event_record r = detail(4, 0, 1, 300, 0x2A, 1, 1, 0x0309);
  // The pointer stays good across the assignments to r below, since they replace the contents of
  // the same object. Offsets count from the start of the record.
  const u8* b = reinterpret_cast<const u8*>(&r);
  // The drive number is stored low byte first: 300 is 0x012C, so byte 10 holds 0x2C and byte 11
  // holds 0x01.
  EXPECT_EQ(b[10] | b[11] << 8, 300);
  EXPECT_EQ(b[12], 0x2A);
  EXPECT_EQ(b[13], 1);
  EXPECT_EQ(b[14], 1);
  EXPECT_EQ(b[15], 255);  // the drive above 254
  EXPECT_EQ(b[16], 9);    // bay
  EXPECT_EQ(b[17], 3);    // box
  EXPECT_EQ(b[18], '?');
  EXPECT_EQ(b[19], '?');
  EXPECT_EQ(text_of(r), "Drive failure imminent, Port=?? Box=3 Bay=9 reason=0x2A");

  r = detail(4, 0, 2, 7, 1, 0, 0, 0xFF00);  // in no box: the bay shown is drive + 1
  EXPECT_EQ(b[15], 7);
  EXPECT_EQ(b[16], 8);
  EXPECT_EQ(b[17], 0);

  // log_event (5, 0, 0, unit, previous state, new state, p4, p5)
  r = detail(5, 0, 0, 6, 0, 5, 0x11, 0x22);
  EXPECT_EQ(b[10] | b[11] << 8, 6);
  EXPECT_EQ(b[12], 0);
  EXPECT_EQ(b[13], 5);
  EXPECT_EQ(b[14], 0x11);
  EXPECT_EQ(b[15], 0x22);
  // State change data ends at byte 15; the bytes after it must be cleared rather than keep the
  // 0xA5 fill.
  for (u32 i = 16; i < 74; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(EventDetail, FreeTextIsBoundedToItsField) {
  std::string long_text(200, 'y');
  // Free text comes as an address in p1 and a length in p2, so the string must outlive the call.
  // Of the 200 characters 79 are kept.
  event_record r = detail(11, 0, 0, reinterpret_cast<uintptr_t>(long_text.data()), long_text.size());
  EXPECT_EQ(text_of(r), std::string(79, 'y'));
  std::string short_text = "abc";
  // The record is filled with 0xA5 again before this call, so a result of exactly three characters
  // shows that the short text is terminated.
  r = detail(11, 0, 0, reinterpret_cast<uintptr_t>(short_text.data()), 3);
  EXPECT_EQ(text_of(r), "abc");
}

TEST(EventDetail, ASavedEntryIsNeverFollowedAsAPointer) {
  // From a saved entry the pointer parameters are 32-bit leftovers; following
  // them would read anywhere.
  const u64 stale = 0x12345678;
  EXPECT_EQ(text_of(detail(11, 0, 0, stale, 40, 0, 0, 0, 1)), "");
  // The request's address is in p2 here. Unfollowed, it leaves box and bay at 0, while the live
  // call below finds drive 4 in the request and prints Bay=5.
  EXPECT_EQ(text_of(detail(5, 1, 0, 1, stale, 0, 0, 0, 1)), "Fatal drive error, Port=?? Box=0 Bay=0");
  EXPECT_EQ(text_of(detail(4, 1, 1, stale, stale, 3, 0x0102, 0, 1)), "Drive firmware update req., model ? (min. ver=?)");

  // Live, the same events read what they point at.
  logical_request request{};
  request.fatal_phys_drive = 4;
  EXPECT_EQ(text_of(detail(5, 1, 0, 1, reinterpret_cast<uintptr_t>(&request))), "Fatal drive error, Port=?? Box=0 Bay=5");
  const char model[] = "ACME DISK 9000", version[] = "HPD4XYZ";
  // Only the first four characters of the version are printed, so HPD4XYZ becomes HPD4.
  EXPECT_EQ(text_of(detail(4, 1, 1, reinterpret_cast<uintptr_t>(model), reinterpret_cast<uintptr_t>(version), 3)),
            "Drive firmware update req., model ACME DISK 9000 (min. ver=HPD4)");
}

// The subclass matters as well as the class: 2/4 and 2/5 count as unimportant but 2/6 does not,
// and 4/1 does but 4/0 does not.
TEST(EventDetail, UnimportantEvents) {
  EXPECT_EQ(unimportant_event(0, 5), 1u);
  EXPECT_EQ(unimportant_event(2, 4), 1u);
  EXPECT_EQ(unimportant_event(2, 5), 1u);
  EXPECT_EQ(unimportant_event(4, 1), 1u);
  EXPECT_EQ(unimportant_event(0x8000, 0), 1u);
  EXPECT_EQ(unimportant_event(2, 6), 0u);
  EXPECT_EQ(unimportant_event(4, 0), 0u);
  EXPECT_EQ(unimportant_event(1, 0), 0u);
}

TEST_F(EventsTest, EachEventSetsTheBitOfItsClassInTheEventWord) {
  // Bits accumulate in the word, so it is cleared first to drop those of events logged during
  // start-up.
  HAL_cfg_table->EventWord = 0;
  log_event(1, 2, 0, 0, 0, 0, 0, 0);
  log_event(5, 0, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(event_word(), (1u << 1) | (1u << 5));
  // The do-not-save flag is not part of the class.
  std::string text = "note";
  log_event(EVENT_DO_NOT_SAVE | 11, 0, 0, reinterpret_cast<uintptr_t>(text.data()), text.size(), 0, 0, 0);
  EXPECT_EQ(event_word(), (1u << 1) | (1u << 5) | (1u << 11));
  // A class beyond the word's 32 bits sets none.
  log_event(40, 0, 0, 0, 0, 0, 0, 0);
  // Shifting a 32-bit value by 40 is undefined in C++, and a processor that masks the count would
  // set bit 8, so the class has to be checked before the shift.
  EXPECT_EQ(event_word(), (1u << 1) | (1u << 5) | (1u << 11));
}

TEST_F(EventsTest, DoNotSaveKeepsAnEventOutOfTheBlackBoxAndTheSavedLog) {
  load_configuration();
  std::string text = "console line";
  // Class 11 events may already be in the black box, so the test compares against this count
  // instead of expecting zero.
  u32 bb = events_test::black_box_events_of_class(11);
  log_event(EVENT_DO_NOT_SAVE | 11, 0, 0, reinterpret_cast<uintptr_t>(text.data()), text.size(), 0, 0, 0);
  EXPECT_EQ(events_test::black_box_events_of_class(11), bb);
  EXPECT_EQ(ris_event_section()->count, 0u);
  // The event is still queued even though it is not saved. This is an assertion because the next
  // lines read through event_pointer.
  ASSERT_EQ(pending_events, 1u);
  EXPECT_EQ(event_pointer->record.event_class, 11u);  // stored without the flag
  EXPECT_EQ(text_of(event_pointer->record), "console line");
}

TEST_F(EventsTest, AnEventBeforeTheNotifierIsUpLocksUp) {
  init_event_notifier_done = 0;
  // The logging runs on a thread of its own, which leaves the test's thread free to wait for the
  // stop. The new thread does not run until wake_up_process, by which time the flag is already
  // clear.
  task_struct* t = kthread_create(
      [](void*) -> int {
        log_event(4, 0, 0, 0, 0, 0, 0, 0);
        return 0;
      },
      nullptr, "event-test");
  wake_up_process(t);
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  // The line is matched as text, number included, so a change to any part of the assertion's
  // wording fails the test.
  EXPECT_TRUE(kernel().klog().wait_for("ASSERT: init_event_notifier_done, function=log_event, file=parse/event, line=2036",
                                       std::chrono::seconds(10)));
  EXPECT_EQ(current_lockup_code, 227u);
}

}  // namespace
