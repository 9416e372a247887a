// The host ring and NOTIFY ON EVENT / CANCEL EVENT NOTIFY, driven as a
// management tool drives them: through the simulator's `events` command,
// which sends controller command 0xD0 through the CISS interface.
#include <thread>

#include "events_fixture.h"

namespace {

using events_test::EventsTest;
using events_test::Seen;

TEST_F(EventsTest, EventsReturnsAnEventRaisedByTheTest) {
  EXPECT_EQ(run("event raise 4 0 0 3 0x17 1 0 0x0205"), "ok\n");
  Seen e = next_event();
  ASSERT_TRUE(e.ok) << e.raw;
  EXPECT_EQ(e.cls, 4u);
  EXPECT_EQ(e.subclass, 0u);
  EXPECT_EQ(e.detail, 0u);
  EXPECT_EQ(e.sequence, 1u);
  // Drive 3 is on the controller's fourth port.
  EXPECT_EQ(e.text, "Physical drive failure, Port=4I Box=2 Bay=5 reason=0x17");

  EXPECT_EQ(run("event text disk shelf 3 reports a fault"), "ok\n");
  e = next_event();
  EXPECT_EQ(e.cls, 11u);
  EXPECT_EQ(e.text, "disk shelf 3 reports a fault");

  // Nothing is pending: the request waits for its bound and is cancelled,
  // which answers it.
  e = next_event(1);
  EXPECT_TRUE(e.text == "Event timeout reached; no events to report." || e.text == "Event Notifier Disabled.")
      << e.raw;
}

TEST_F(EventsTest, AWaitingRequestIsAnsweredByTheNextEvent) {
  std::string out;
  std::jthread waiter;
  {
    zkplat::KernelEntry in_kernel;  // the request lives until the event comes
    waiter = start_waiter([&] { out = run("events 60"); });
    ASSERT_TRUE(eventually([] { return event_notify_request != nullptr; }));
    // The request waits outside the count of logical I/O in progress.
    EXPECT_EQ(IoPathVars.logical_io_submitted - IoPathVars.logical_io_completed, 0u);
    log_event(5, 0, 1, 3, 0, 0, 0, 0);  // from outside a task: delivered by the background pass
  }
  waiter.join();
  Seen e = events_test::parse_event(out);
  EXPECT_EQ(e.text, "Media exchanged detected, logical drive 3");
  EXPECT_EQ(event_notify_request, nullptr);
  EXPECT_EQ(IoPathVars.logical_io_submitted, IoPathVars.logical_io_completed);
}

TEST_F(EventsTest, RingAnswersInOrderOverflowsOnceAndWraps) {
  load_configuration();
  for (u32 i = 1; i <= 301; ++i) log_event(5, 0, 1, i, 0, 0, 0, 0);
  EXPECT_EQ(pending_events, 300u);
  EXPECT_EQ(next_free_event, nullptr);
  // Events lost for the host still reach the black box and the saved log.
  EXPECT_EQ(pending_bb_events, 300u);
  EXPECT_EQ(last_bb_event_was_overflow, 1u);
  EXPECT_EQ(ris_event_section()->count, 128u);

  for (u32 i = 1; i <= 299; ++i) {
    Seen e = next_event();
    ASSERT_EQ(e.sequence, i) << e.raw;
    ASSERT_EQ(e.text, "Media exchanged detected, logical drive " + std::to_string(i));
  }
  Seen overflow = next_event();
  EXPECT_EQ(overflow.cls, 0u);
  EXPECT_EQ(overflow.subclass, 1u);
  EXPECT_EQ(overflow.text, "Event queue overflow.");
  EXPECT_EQ(pending_events, 0u);

  // The ring goes round: the next events take the first slots again. The
  // two events only the saved log took were counted (300 and 301), so the
  // host sees the gap.
  for (u32 i = 0; i < 3; ++i) log_event(5, 0, 1, 400 + i, 0, 0, 0, 0);
  EXPECT_EQ(event_pointer, &event_ring[0]);
  for (u32 i = 0; i < 3; ++i) {
    Seen e = next_event();
    EXPECT_EQ(e.sequence, 302 + i);
    EXPECT_EQ(e.text, "Media exchanged detected, logical drive " + std::to_string(400 + i));
  }
}

TEST_F(EventsTest, AFullRingKeepsOneOverflowRecordUntilTheHostReads) {
  for (u32 i = 0; i < 299; ++i) log_event(5, 0, 1, i, 0, 0, 0, 0);
  log_event(5, 0, 1, 1000, 0, 0, 0, 0);  // the overflow record takes the last slot
  Seen first = next_event();
  EXPECT_EQ(first.sequence, 1u);
  // One slot is free again, but the ring stays over its limit: nothing is
  // stored and no second overflow record either.
  log_event(5, 0, 1, 1001, 0, 0, 0, 0);
  EXPECT_EQ(pending_events, 299u);
  u32 overflows = 0;
  for (event_slot* s = event_pointer; s != next_free_event; s = s->link) overflows += s->record.subclass == 1;
  EXPECT_EQ(overflows, 1u);
}

TEST_F(EventsTest, ARecordLeavesItsSlotBeforeTheSlotCanBeReused) {
  // A full ring frees the delivered slot at once; an event logged while the
  // record is on its way to the host reuses that slot.
  for (u32 i = 1; i <= 300; ++i) log_event(5, 0, 1, i, 0, 0, 0, 0);
  ASSERT_EQ(next_free_event, nullptr);
  events_test::g_during_copy = [] {
    events_test::g_during_copy = nullptr;
    log_event(5, 0, 1, 999, 0, 0, 0, 0);
  };
  event_host_copy = events_test::copy_to_host;
  Seen e = next_event();
  EXPECT_EQ(e.sequence, 1u);
  EXPECT_EQ(e.text, "Media exchanged detected, logical drive 1");
}

TEST_F(EventsTest, UnimportantEventsAreKeptOnceWhilePending) {
  static const char models[] = "DISK-A\0DISK-B\0DISK-C";
  const u64 model_a = reinterpret_cast<uintptr_t>(models), model_b = model_a + 7, model_c = model_a + 14;
  struct {
    const char* name;
    u32 cls, subclass, detail;
    u64 p1a, p1b;
    u32 stored;
  } cases[] = {
      {"the same class 0 event", 0, 0, 2, 0, 0, 1},
      {"the same cache event", 2, 4, 0, 7, 7, 1},
      {"cache events of different reasons", 2, 4, 0, 9, 10, 2},
      {"the same drive error log event", 4, 1, 0, 3, 3, 1},
      // p1 is the model text: the record's class data shows it as 0, the
      // comparison still uses the pointer.
      {"the same firmware notice of one model", 4, 1, 1, model_a, model_a, 1},
      {"firmware notices of two other models", 4, 1, 1, model_b, model_c, 2},
      {"a drive inserted twice", 1, 0, 1, 3, 3, 2},
      {"a drive failing twice", 4, 0, 0, 3, 3, 2},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    u32 before = pending_events;
    log_event(t.cls, t.subclass, t.detail, t.p1a, 0, 0, 0, 0);
    log_event(t.cls, t.subclass, t.detail, t.p1b, 0, 0, 0, 0);
    EXPECT_EQ(pending_events - before, t.stored);
  }
}

TEST_F(EventsTest, ASecondRequestIsRefusedWhileOneWaits) {
  std::string first;
  std::jthread waiter;
  {
    zkplat::KernelEntry in_kernel;  // the first request lives until the second is refused
    waiter = start_waiter([&] { first = run("events 60"); });
    ASSERT_TRUE(eventually([] { return event_notify_request != nullptr; }));
    EXPECT_EQ(run("events 1"), "error: the controller refused NOTIFY ON EVENT (command status 1 target_status): "
                                "another NOTIFY ON EVENT is already waiting for an event\n");
    log_event(2, 1, 0, 0, 0, 0, 0, 0);
  }
  waiter.join();
  EXPECT_EQ(events_test::parse_event(first).text, "Controller memory ECC error limit exceeded");
}

TEST_F(EventsTest, TimeLimitAnswersAfterItsSeconds) {
  zkplat::KernelEntry in_kernel;  // firmware time moves only while the command waits
  u64 start = kernel().clock().jiffies();
  Seen e = next_event(5);
  u64 elapsed = kernel().clock().jiffies() - start;
  EXPECT_EQ(e.text, "Event timeout reached; no events to report.");
  // The background task counts down by whole passes of a second or more,
  // and its first count may include time from before the request came.
  EXPECT_GE(elapsed, 400u);
  EXPECT_LT(elapsed, 700u);  // before the simulator's own cancel at 7 s
}

TEST_F(EventsTest, LogEventLeavesTheGlobalLockAsItsCallerHadIt) {
  // A request waits; the event logged inside a task is delivered at once,
  // which copies the record out without the lock.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "caller holds the lock" : "caller does not");
    std::string out;
    std::jthread waiter;
    u32 status_after = 99;
    {
      zkplat::KernelEntry in_kernel;  // the request lives until the event comes
      waiter = start_waiter([&] { out = run("events 60"); });
      ASSERT_TRUE(eventually([] { return event_notify_request != nullptr; }));
      ASSERT_TRUE(in_background([&] {
        if (held) OS_int_global_disable();
        log_event(6, 0, 0, 0, 0, 0, 0, 0);
        status_after = OS_interrupt_status_get();
        if (held) OS_int_global_enable();
      }));
    }
    waiter.join();
    EXPECT_EQ(status_after, held ? 0u : 1u);
    EXPECT_EQ(events_test::parse_event(out).text, "Redundant controller status change");
  }
}

TEST_F(EventsTest, NotifyOptions) {
  // Bit 0 with nothing pending: answered at once.
  u64 start, took;
  Seen e;
  {
    zkplat::KernelEntry in_kernel;  // firmware time moves only while the command waits
    start = kernel().clock().jiffies();
    e = events_test::parse_event(run("events notify 0x1"));
    took = kernel().clock().jiffies() - start;
  }
  EXPECT_EQ(e.text, "No events to report.");
  EXPECT_LT(took, 100u);

  // Bit 3 drops what is pending first.
  log_event(3, 2, 0, 0, 0, 0, 0, 0);
  log_event(3, 2, 2, 0, 0, 0, 0, 0);
  e = events_test::parse_event(run("events notify 0x9"));
  EXPECT_EQ(e.text, "No events to report.");
  EXPECT_EQ(pending_events, 0u);
  log_event(3, 2, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(next_event().text, "Door open");

  // Bit 15 with nothing pending: console output, at most 79 characters,
  // answers as free text that is neither saved nor kept in the black box.
  load_configuration();
  std::string drain(256, 0);
  while (sob_consume_message(0, drain.data(), 255)) {
  }
  UART_Print("%s\n", std::string(120, 'x').c_str());
  u32 bb = events_test::black_box_events_of_class(11);
  u16 saved = ris_event_section()->count;
  e = events_test::parse_event(run("events notify 0x8000"));
  EXPECT_EQ(e.cls, 11u);
  EXPECT_EQ(e.text, std::string(79, 'x'));
  EXPECT_EQ(events_test::black_box_events_of_class(11), bb);
  EXPECT_EQ(ris_event_section()->count, saved);
  EXPECT_TRUE(event_word() & (1u << 11));
}

TEST_F(EventsTest, CancelAnswersTheOutstandingRequestOnce) {
  static constexpr const char* kNothingToCancel =
      "error: the controller refused the cancel (command status 1 target_status): no NOTIFY ON EVENT is waiting\n";
  EXPECT_EQ(run("events cancel"), kNothingToCancel);  // nothing outstanding
  std::string out;
  std::jthread waiter;
  {
    zkplat::KernelEntry in_kernel;  // the request lives until the cancel comes
    waiter = start_waiter([&] { out = run("events notify 0 60"); });
    ASSERT_TRUE(eventually([] { return event_notify_request != nullptr; }));
    EXPECT_EQ(run("events cancel"), "cancel: command status 0\n");
  }
  waiter.join();
  EXPECT_EQ(events_test::parse_event(out).text, "Event Notifier Disabled.");
  EXPECT_EQ(run("events cancel"), kNothingToCancel);
  EXPECT_EQ(IoPathVars.logical_io_submitted, IoPathVars.logical_io_completed);
}

TEST_F(EventsTest, ARequestTheToolStopsWaitingForIsStillAnsweredSafely) {
  // The tool gives up on a request without a time limit; the firmware still
  // holds it and answers it later into what the tool left behind.
  EXPECT_EQ(run("events notify 0 1"), "events: no answer yet\n");
  ASSERT_NE(event_notify_request, nullptr);
  log_event(2, 1, 0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(eventually([] { return event_notify_request == nullptr && pending_events == 0; }));
  EXPECT_EQ(IoPathVars.logical_io_submitted, IoPathVars.logical_io_completed);
}

TEST_F(EventsTest, TheGeneratorRaisesItsListInOrder) {
  IoPathVars.diags_options |= DIAGS_AUTO_GENERATE_EVENTS;
  const unsigned expected[][3] = {{1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}, {1, 2, 0}, {1, 2, 1}, {1, 3, 0}};
  for (auto& x : expected) {
    Seen e = next_event(10);
    ASSERT_TRUE(e.ok) << e.raw;
    EXPECT_EQ(e.cls, x[0]);
    EXPECT_EQ(e.subclass, x[1]);
    EXPECT_EQ(e.detail, x[2]);
  }
  IoPathVars.diags_options &= ~DIAGS_AUTO_GENERATE_EVENTS;
}

}  // namespace
