// The completion path: the fast path and the CMPLT queue, finishing
// logical requests (status, retries, callbacks, events, the host answer),
// pass-through failures as the host sees them, drive retries, reset
// recovery, the sense reader and sequences.
#include <vector>

#include "cache/cache.h"
#include "parse/event_log.h"
#include "ris/event_section.h"
#include "support/configuration.h"
#include "completion_fixture.h"
#include "tasks/neighbour_services.h"

namespace {

using completion_test::Completion;
using completion_test::completion_list_length;
using completion_test::CompletionProbe;

// ---------------------------------------------------------------------------
// Fast path and the CMPLT queue

TEST_F(Completion, LightCompletionFinishesInTheCallersContextOthersOnTheCmpltTask) {
  // The task has to be running before the first queued row, because the slow rows wait for it to
  // pick the request up. The fast rows finish inside queue_completion and leave it nothing to do.
  start_cmplt();
  // Measured against the light request, each slow row carries one thing too many: a 65th
  // descriptor on either side, a recovered driver status or the cache read fill type. inline_path
  // is the expected route.
  struct {
    const char* name;
    u32 logical_sg, physical_sg;
    u8 driver_status;
    u8 originator;
    u32 request_type;
    bool inline_path;
  } cases[] = {
      {"64 descriptors", 64, 64, 0, ORIG_HOST_IO, 0, true},
      {"65 descriptors in the logical request", 65, 0, 0, ORIG_HOST_IO, 0, false},
      {"65 descriptors in the physical request", 1, 65, 0, ORIG_HOST_IO, 0, false},
      {"recovered", 1, 1, 2, ORIG_HOST_IO, 0, false},
      {"cache read fill", 1, 1, 0, ORIG_HOST_IO, RT_CACHE_READ_FILL, false},
      {"pass-through", 1, 1, 0, ORIG_PASS_THROUGH, 0, true},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    CompletionProbe probe;
    logical_request* l = logical();
    l->sg_count = t.logical_sg;
    l->request_type = t.request_type;
    probe.attach(l);
    physical_request* p = physical(l);
    p->originator_code = t.originator;
    p->driver_status = t.driver_status;
    p->physical_transfer.sg_count = t.physical_sg > SG_INLINE_COUNT ? 0 : t.physical_sg;
    // Counts above SG_INLINE_COUNT become exactly one over it, so the row tests the edge of the
    // inline list whatever larger number the table holds.
    if (t.physical_sg > SG_INLINE_COUNT) p->physical_transfer.sg_count = SG_INLINE_COUNT + 1;
    // Taken after physical() has drawn its request from the pool, so giving that request back
    // shows as one more than this count.
    u32 free_physicals = physical_requests_available();
    queue_completion(p);
    if (t.inline_path) {
      // These checks do not wait: on the fast path the notifier has run and the physical request
      // is back in its pool by the time queue_completion returns.
      EXPECT_EQ(probe.calls, 1);
      EXPECT_EQ(probe.task, 0xFFFFFFFFu);  // not a firmware task: the caller
      EXPECT_EQ(physical_requests_available(), free_physicals + 1);
    } else {
      ASSERT_TRUE(eventually([&] { return probe.calls == 1; }));
      EXPECT_EQ(probe.task, TASK_CMPLT);
      // Polled separately from the notifier, since seeing the logical request completed does not
      // yet prove that the task has returned the physical one.
      EXPECT_TRUE(eventually([&] { return physical_requests_available() == free_physicals + 1; }));
    }
  }
}

// The CMPLT task is started only after both requests are queued. Until then nothing drains the
// list, so its length, the wake flag and the event count can be read without a race.
TEST_F(Completion, TwoQueuedCompletionsWakeTheCmpltTaskOnce) {
  CompletionProbe first, second;
  logical_request* a = logical();
  logical_request* b = logical();
  first.attach(a);
  second.attach(b);
  physical_request* pa = physical(a);
  physical_request* pb = physical(b);
  pa->driver_status = pb->driver_status = 2;  // recovered: not the fast path
  queue_completion(pa);
  queue_completion(pb);
  EXPECT_EQ(completion_list_length(), 2u);
  // Two entries on the list but a single event: complete_wake stays at 1 while a wake is pending,
  // and the second queue_completion adds its entry without signalling again.
  EXPECT_EQ(IoPathVars.complete_wake, 1u);
  EXPECT_EQ(OS_thread_event[EVENT_SLOT_CMPLT].done, 1u);

  start_cmplt();
  ASSERT_TRUE(eventually([&] { return first.calls == 1 && second.calls == 1; }));
  EXPECT_EQ(first.task, TASK_CMPLT);
  // The last physical request's recovered error is the request's.
  EXPECT_EQ(first.status, LSTATUS_RECOVERED);
  // The notifiers run before the task has finished its pass, so the flag is polled. If it stayed
  // at 1, later completions would be queued with no event to wake the task.
  EXPECT_TRUE(eventually([] { return IoPathVars.complete_wake == 0; }));
  EXPECT_EQ(IoPathVars.complete_head, nullptr);

  // A block handed over for freeing wakes it again.
  void* block = __mem_alloc(MEM_POOL_LPRAM, 1, 64);
  queue_free_lpram(block);
  // Both conditions are needed: the list can already be empty while the task is still on its pass
  // with complete_wake at 1.
  EXPECT_TRUE(eventually([] { return IoPathVars.deferred_free_lpram_head == nullptr && IoPathVars.complete_wake == 0; }));
}

// physical() raises physical_count to 2, so the logical request must outlast the first completion.
// The failure is put on the first request and the second one is good, which shows that an early
// failure is kept until the end.
TEST_F(Completion, LogicalRequestCountsEveryPhysicalRequest) {
  start_cmplt();
  CompletionProbe probe;
  logical_request* l = logical();
  probe.attach(l);
  physical_request* p1 = physical(l);
  physical_request* p2 = physical(l);
  p1->driver_status = 4;
  queue_completion(p1);
  // Gives the running task time to handle p1. Without the pause, zero notifier calls could just
  // mean that the task had not got to it yet.
  kernel_->sleep(100);
  EXPECT_EQ(probe.calls, 0);
  queue_completion(p2);
  ASSERT_TRUE(eventually([&] { return probe.calls == 1; }));
  EXPECT_EQ(probe.status, LSTATUS_FAILED);
}

// ---------------------------------------------------------------------------
// Finishing a logical request

TEST_F(Completion, FinalStatusReachesTheHostAndAFailureIsLogged) {
  // The event log as start-up leaves it, with a configuration to save into.
  zktest::set_configuration_loaded(true);
  init_event_notifier();
  drive_params[3].box_index = DRIVE_NO_BOX;
  listbuff command{};
  logical_request* l = logical(&command);
  l->Status = 0x16;
  // This names the drive that caused the failure and is what gets the event logged. logical()
  // leaves it at 0xFF, no drive, which the second half of the test relies on.
  l->fatal_phys_drive = 3;
  l->unit = 2;
  l->Command = LCMD_READ;
  // A block number beyond 32 bits, to check that it is split: the high word 1 is expected in p3
  // and the low word 5 in p4 of the log entry.
  l->block = 0x100000005ull;
  l->count = 8;
  u32 answered = IoPathVars.logical_io_completed;
  // Called directly, with no CMPLT task started, so the answer, the event and the log entry can be
  // checked as soon as it returns.
  logical_request_complete(l);
  EXPECT_EQ(command.error_flags, 0x16);
  EXPECT_EQ(IoPathVars.logical_io_completed, answered + 1);
  ASSERT_EQ(pending_events, 1u);
  const event_record& r = event_pointer->record;
  EXPECT_EQ(r.event_class, 5u);
  EXPECT_EQ(r.subclass, 1u);
  EXPECT_EQ(r.detail, 0u);
  EXPECT_STREQ(r.text, "Fatal drive error, Port=?? Box=0 Bay=4");  // drive 3, in no box
  const ris_event_log* log = ris_event_section();
  ASSERT_EQ(log->count, 1u);
  const ris_event_entry& e = log->entries[0];
  EXPECT_EQ(e.p1, 2u);
  EXPECT_EQ(e.p2, static_cast<u32>(reinterpret_cast<uintptr_t>(l)));  // kept, never followed again
  EXPECT_EQ(e.p3, 1u);
  EXPECT_EQ(e.p4, 5u);
  EXPECT_EQ(e.p5, 0x20000008u);

  // A failure no drive caused is not logged; the status bits above 0x36
  // stay away from the host.
  listbuff other{};
  l = logical(&other);
  // 0xC4 masked with 0x36 is 0x04: the bits 0x80 and 0x40 are dropped before the status reaches
  // error_flags.
  l->Status = 0xC4;
  logical_request_complete(l);
  EXPECT_EQ(other.error_flags, 0x04);
  EXPECT_EQ(pending_events, 1u);
  EXPECT_EQ(log->count, 1u);
  zktest::set_configuration_loaded(false);
}

TEST_F(Completion, RetriesFollowTheRetryBitsAndBudget) {
  // Bit 0x80 separates the retried 0x84 from 0x04, which is answered at once. The extra 0x08 in
  // 0x8C stops after one retry although the budget is 2. A budget of 0 rules out a retry whatever
  // the bits say.
  struct {
    const char* name;
    u8 status;
    u8 budget;
    u32 retries;  // times the request went back for a retry
  } cases[] = {
      {"retry wanted", 0x84, 2, 2},
      {"retry once more", 0x8C, 2, 1},
      {"no retry wanted", 0x04, 2, 0},
      {"no budget", 0x84, 0, 0},
      {"recovered", 0x02, 2, 0},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    listbuff command{};
    logical_request* l = logical(&command);
    l->retry_count = t.budget;
    u32 retries = 0;
    // Completes the same request over and over, as if each attempt ended with the same status. For
    // 0x84 with budget 2, the first two rounds put it on the retry list and the third answers the
    // host, which ends the loop.
    for (;;) {
      // Set again each round because going back for a retry replaces the status with
      // LSTATUS_RECOVERED.
      l->Status = t.status;
      u32 before = total_logical_retries;
      logical_request_complete(l);
      // An unchanged counter means the request was completed for good, so l is not touched after
      // this point.
      if (total_logical_retries == before) break;
      ++retries;
      // Taken off the retry list as the PARSE task would.
      ASSERT_EQ(IoPathVars.retry_head, l);
      EXPECT_EQ(l->Status, LSTATUS_RECOVERED);
      IoPathVars.retry_head = IoPathVars.retry_tail = nullptr;
      // Bounds the loop: if the budget were never used up, the test would fail here instead of
      // running forever.
      ASSERT_LT(retries, 5u);
    }
    EXPECT_EQ(retries, t.retries);
    // The host sees the status through the mask 0x36, so 0x84 and 0x8C both arrive as 0x04, and
    // 0x02 arrives unchanged.
    EXPECT_EQ(command.error_flags, t.status & 0x36);
  }
  // No PARSE task runs here to clear the flag, so it is still set from the first retry. The three
  // retries of the table, two and then one, share that wake.
  EXPECT_EQ(__atomic_load_n(&IoPathVars.parse_wake, __ATOMIC_SEQ_CST), 1u);
  EXPECT_EQ(OS_thread_event[EVENT_SLOT_PARSE].done, 1u);  // one wake for all of them
}

// Plain globals, because the callback is an ordinary function pointer and cannot capture the row's
// result.
u32 g_callback_result;
int g_callback_calls;
u32 result_callback(logical_request*, void*, u8) {
  ++g_callback_calls;
  return g_callback_result;
}

// The callback's result decides who owns the request afterwards. With 0 it is neither answered nor
// freed, so it stays with the callback's side; with 1 it is freed without an answer; with 2 the
// host is answered and the request is freed.
TEST_F(Completion, CompletionHandlerResultsDecideWhatHappens) {
  struct {
    u32 result;
    bool answered;
    bool freed;
  } cases[] = {{0, false, false}, {1, false, true}, {2, true, true}};
  for (auto& t : cases) {
    SCOPED_TRACE(t.result);
    listbuff command{};
    logical_request* l = logical(&command);
    l->callback = result_callback;
    g_callback_result = t.result;
    u32 answered = IoPathVars.logical_io_completed;
    logical_request_complete(l);
    EXPECT_EQ(IoPathVars.logical_io_completed - answered, t.answered ? 1u : 0u);
    EXPECT_EQ(logical_request_is_free(l) != 0, t.freed);
  }
  EXPECT_EQ(g_callback_calls, 3);
}

TEST_F(Completion, InvalidCompletionHandlerResultLocksUp) {
  logical_request* l = logical();
  l->callback = result_callback;
  // The first value past the valid results 0 to 2.
  g_callback_result = 3;
  // From here on the kernel is locked up. TearDown checks for that: it does not stop or wait for
  // tasks, and it keeps the adapter instead of destroying it.
  EXPECT_EQ(lockup_of([l] { logical_request_complete(l); }), LU_ASSERTION_ERROR);
  EXPECT_TRUE(wait_line("returned invalid value 0x3"));
  EXPECT_TRUE(wait_line("LOCKUP: function=logical_request_complete, file=tasks/complete, line=1841"));
}

TEST_F(Completion, InternalAndChainedRequests) {
  // A waited internal request wakes its issuer.
  logical_request* waited = logical();
  waited->request_type = RT_WAITED;
  // The task to wake is found through wake_id and its entry in mailbox, which the fixture creates
  // for every task number.
  waited->wake_id = TASK_BKGND;
  logical_request_complete(waited);
  EXPECT_EQ(OS_thread_mailbox[mailbox[TASK_BKGND]].done, 1u);
  EXPECT_EQ(logical_request_is_free(waited), 0u);  // its issuer keeps it

  // A failed flush request with budget left goes to the cache's retry list.
  logical_request* flush = logical();
  flush->request_type = RT_FLUSH;
  flush->Status = LSTATUS_FAILED;
  flush->retry_count = 1;
  logical_request_complete(flush);
  // Flush requests have a retry list of their own in the cache and their own counter, apart from
  // IoPathVars.retry_head and total_logical_retries.
  EXPECT_EQ(cache.flush_retry_head, flush);
  EXPECT_EQ(total_flush_logical_retries, 1u);

  // A chain is finished member by member.
  CompletionProbe p1, p2;
  logical_request* a = logical();
  logical_request* b = logical();
  a->request_type = b->request_type = RT_CHAINED;
  a->next_chain = b;
  p1.attach(a);
  p2.attach(b);
  // Just the head is passed in. b is reached through a->next_chain, and both must have their
  // notifier called and go back to the pool.
  logical_request_complete(a);
  EXPECT_EQ(p1.calls, 1);
  EXPECT_EQ(p2.calls, 1);
  EXPECT_NE(logical_request_is_free(a), 0u);
  EXPECT_NE(logical_request_is_free(b), 0u);
}

// A waited request that asks for a retry goes to the PARSE task's retry
// list, whose run completes it again and only then wakes its issuer; one
// that the PARSE task itself sleeps on (a verify's read) could never be
// taken from that list, so it goes back to its issuer with its status.
TEST_F(Completion, WaitedRequestsAreRetriedOnlyWhereTheRetryCanRun) {
  // The first three rows differ in budget and type for the same issuer. The PARSE rows have a
  // budget of 3 to spare, so it is the issuer and not the budget that keeps 0x84 and 0x8C from
  // being retried.
  struct {
    const char* name;
    u32 issuer;
    u8 status;
    u8 budget;
    u32 extra_type;
    bool retried;
  } cases[] = {
      {"background task, not regenerated", TASK_BKGND, 0x84, 2, 0, true},
      {"background task, no budget", TASK_BKGND, 0x84, 0, 0, false},
      {"background task, zones left alone", TASK_BKGND, 0x84, 2, RT_NO_ZONE_CHANGE, false},
      {"PARSE task, not regenerated", TASK_PARSE, 0x84, 3, 0, false},
      {"PARSE task, medium error noted", TASK_PARSE, 0x8C, 3, 0, false},
      {"PARSE task, failed without a retry", TASK_PARSE, 0x04, 3, 0, false},
  };
  for (auto& t : cases) {
    SCOPED_TRACE(t.name);
    logical_request* l = logical();
    l->request_type = RT_WAITED | RT_SCSI | t.extra_type;
    l->wake_id = static_cast<u16>(t.issuer);
    l->retry_count = t.budget;
    l->Status = t.status;
    // Rows share an issuer and so a mailbox, which is why wakes and retries are measured as
    // differences from these starting values.
    u32 woken = OS_thread_mailbox[mailbox[t.issuer]].done;
    u32 retries = total_logical_retries;
    logical_request_complete(l);
    EXPECT_EQ(total_logical_retries - retries, t.retried ? 1u : 0u);
    EXPECT_EQ(IoPathVars.retry_head == l, t.retried);
    // The opposite of the retry check: a request is either put on the list or its issuer is woken.
    // Doing both would let the issuer use a request that is still to be retried, and doing neither
    // would leave it asleep.
    EXPECT_EQ(OS_thread_mailbox[mailbox[t.issuer]].done - woken, t.retried ? 0u : 1u);
    EXPECT_EQ(logical_request_is_free(l), 0u);  // its issuer keeps it
    if (t.retried) {
      EXPECT_EQ(l->retry_count, t.budget - 1);
      // Empties the list by hand, as no PARSE task is running, so that the next row's comparison
      // with retry_head starts from nothing.
      IoPathVars.retry_head = IoPathVars.retry_tail = nullptr;
    } else {
      EXPECT_EQ(l->Status, t.status) << "the issuer reads the status as it came";
    }
  }
}

// ---------------------------------------------------------------------------
// Pass-through failures

struct PassThroughCase {
  const char* name;
  u8 iop_error;
  // The SCSI status shifted right by one bit: 1 stands for CHECK CONDITION (2 as the host sees it)
  // and 4 for BUSY (8).
  u8 scsi_status;
  u8 opcode;
  u8 sense_code;     // response code of the drive's sense
  u8 additional;     // its additional length
  u32 request_type;  // of the logical request
  u16 command_status;
  // Either 100, the value the test puts in iop_residual for every row, or 0 where the residual
  // must not be passed on.
  u32 residual;
  u8 sense_length;
};

// Sense lengths come from the additional length plus the 8 bytes up to and including it: 10 gives
// 18 and 20 gives 28. The ATA pass-through opcodes get 4 more, so 22, and a length of 60 would
// give 68 but is held to 56. The two underrun rows differ only in request type, and just the
// physical-device one gets sense.
const PassThroughCase kPassThrough[] = {
    {"no adapter error", 0, 0, 0x28, 0, 0, 0x40000003, 0, 0, 0},
    {"removed", 2, 0, 0x28, 0, 0, 0x40000003, 8, 0, 0},
    {"port reset", 14, 0, 0x28, 0, 0, 0x40000003, 8, 0, 0},
    {"target reset", 23, 0, 0x28, 0, 0, 0x40000003, 8, 0, 0},
    {"code 39", 39, 0, 0x28, 0, 0, 0x40000003, 8, 0, 0},
    {"code 255", 255, 0, 0x28, 0, 0, 0x40000003, 8, 0, 0},
    {"check condition", 4, 1, 0x28, 0x70, 10, 0x40000003, 1, 100, 18},
    {"busy", 4, 4, 0x28, 0x70, 10, 0x40000003, 1, 100, 0},
    {"ATA pass-through 16", 4, 1, 0x85, 0x70, 10, 0x40000003, 1, 100, 22},
    {"ATA pass-through 12", 4, 1, 0xA1, 0x70, 10, 0x40000003, 1, 100, 22},
    {"descriptor sense", 4, 1, 0x28, 0x72, 20, 0x40000003, 1, 100, 28},
    {"long descriptor sense", 4, 1, 0x28, 0x73, 60, 0x40000003, 1, 100, 56},
    {"selection timeout", 10, 0, 0x28, 0, 0, 0x40000003, 6, 0, 0},
    {"code 48", 48, 0, 0x28, 0, 0, 0x40000003, 6, 0, 0},
    {"overrun", 18, 0, 0x28, 0, 0, 0x40000003, 3, 0, 0},
    {"protocol", 20, 0, 0x28, 0, 0, 0x40000003, 5, 0, 0},
    {"underrun", 34, 1, 0x28, 0x70, 10, 0x40000003, 2, 100, 0},
    {"underrun of a physical-device request", 34, 1, 0x28, 0x70, 10, 0x10000003, 2, 100, 18},
    {"unsolicited abort", 46, 0, 0x28, 0, 0, 0x40000003, 10, 0, 0},
    {"anything else", 99, 1, 0x28, 0x70, 10, 0x40000003, 11, 0, 18},
};

TEST_F(Completion, PassThroughFailuresReachTheHostTranslated) {
  for (const PassThroughCase& t : kPassThrough) {
    SCOPED_TRACE(t.name);
    listbuff command{};
    logical_request* l = logical(&command);
    l->request_type = t.request_type;
    physical_request* p = physical(l);
    p->originator_code = ORIG_PASS_THROUGH;
    p->driver_status = 4;
    p->cdb[0] = t.opcode;
    p->iop_error = t.iop_error;
    p->iop_scsi_status = t.scsi_status;
    p->iop_residual = 100;
    // The sense data is reached through its first named byte and then treated as a run of 56
    // bytes, so the sense fields of physical_request must stay adjacent and in order.
    u8* sense = &p->iop_sense_byte_0;
    u8* s = sense;
    // Gives every position its own nonzero value, 0xA0 up to 0xD7, so a shifted copy or one that
    // runs on past the expected length shows up. Bytes 0 and 7 are then replaced by the response
    // code and additional length of the row.
    for (int i = 0; i < 56; ++i) s[i] = static_cast<u8>(0xA0 + i);
    s[0] = t.sense_code;
    s[7] = t.additional;
    EXPECT_EQ(complete_task_process_error(p), 0u);
    const ErrorInfo_struct& e = command.error;
    EXPECT_EQ(l->Status, LSTATUS_FAILED);
    EXPECT_EQ(e.CommandStatus, t.command_status);
    EXPECT_EQ(e.MoreErrInfo[0], t.iop_error);
    EXPECT_EQ(e.ResidualCnt, t.residual);
    EXPECT_EQ(e.SenseLen, t.sense_length);
    if (t.sense_length) {
      EXPECT_EQ(e.ScsiStatus, t.scsi_status << 1);  // the host reads the status byte itself
      EXPECT_EQ(std::memcmp(e.SenseInfo, sense, t.sense_length), 0);
      EXPECT_EQ(e.SenseInfo[t.sense_length], 0);  // nothing beyond the length (18 at least)
    }
    // Translating the error finishes neither request, so the test returns both to their pools
    // itself.
    free_physical_request(p);
    free_logical_request(l);
  }
}

TEST_F(Completion, OnlyPassThroughFailuresAreTranslated) {
  listbuff command{};
  logical_request* l = logical(&command);
  l->request_type = RT_SCSI | RT_HOST_REQUEST;
  l->Status = LSTATUS_RECOVERED;
  physical_request* p = physical(l);
  p->driver_status = 4;
  p->iop_error = 2;
  complete_task_process_error(p);
  EXPECT_EQ(l->Status, LSTATUS_FAILED);  // a failure takes the recovered bit away
  // The same adapter error 2 gives CommandStatus 8 in the "removed" row. Here originator_code is
  // still 0 from physical(), so the host's error record is left alone.
  EXPECT_EQ(command.error.CommandStatus, 0);
}

TEST_F(Completion, ExtendedErrorFormForHostsThatAskForIt) {
  // The fixture does not run the whole start-up, so the table pointer may still be null; it is
  // then pointed at the firmware's own table.
  if (!HAL_cfg_table) HAL_cfg_table = &ciss_cfg_tbl;
  CVEER_enabled = 1;  // as mirrored from the host's request word
  listbuff command{};
  logical_request* l = logical(&command);
  l->request_type = 0x40000003;
  physical_request* p = physical(l);
  p->originator_code = ORIG_PASS_THROUGH;
  p->driver_status = 4;
  p->iop_error = 4;
  p->iop_scsi_status = 40;
  complete_task_process_error(p);
  const ErrorInfo_struct& e = command.error;
  // This value marks the extended form. The usual command status moves into the first two bytes of
  // MoreErrInfo, low byte first, followed by the drive's status and, in byte 4, the adapter's
  // error.
  EXPECT_EQ(e.CommandStatus, 0xF000);
  EXPECT_EQ(e.MoreErrInfo[0] | e.MoreErrInfo[1] << 8, CMD_TARGET_STATUS);
  // Not shifted, unlike ScsiStatus in the ordinary form: 40 goes out as 40 and not as 80.
  EXPECT_EQ(e.MoreErrInfo[2], 40);
  EXPECT_EQ(e.MoreErrInfo[3], 0xFF);
  EXPECT_EQ(e.MoreErrInfo[4], 4);
}

// The drive flashing its firmware is given time without the firmware's
// global lock being held meanwhile.
TEST_F(Completion, FlashingWriteBufferSucceedsAndWaitsWithoutTheGlobalLock) {
  // Bytes 16 to 31 of standard INQUIRY data are the product name, padded with blanks and without a
  // terminator, hence the copy of exactly 16 bytes.
  std::memcpy(&drive_params[3].inquiry_data[16], "Maxtor 6H500F0  ", 16);
  listbuff command{};
  logical_request* l = logical(&command);
  l->request_type = 0x40000003;
  physical_request* p = physical(l);
  p->originator_code = ORIG_PASS_THROUGH;
  p->driver_status = 4;
  // WRITE BUFFER, the command that carries drive firmware. With the check condition set below it
  // would normally be reported as a target failure, yet it must end as CMD_SUCCESS.
  p->cdb[0] = 0x3B;
  p->iop_error = 4;
  p->iop_scsi_status = 1;
  std::atomic<bool> returned{false};
  // Run on a task of its own because the call sleeps, which leaves the test's thread free to
  // compete for the global lock in the meantime.
  run_task(TASK_ERROR, [&] {
    complete_task_process_error(p);
    returned = true;
  });
  ASSERT_TRUE(wait_line("Flashing Maxtor drive"));
  u32 seen = OS_time_get();
  // Would block here if the waiting task held the lock, and the time read next would then be late
  // by the rest of the wait.
  OS_int_global_disable();
  u32 locked = OS_time_get();
  // Read while the lock is held. If the call had already returned, the wait would have been over
  // and the short time measured would prove nothing.
  bool still_waiting = !returned;
  OS_int_global_enable();
  EXPECT_LT(locked - seen, 150u) << "the global lock was held through the wait";
  EXPECT_TRUE(still_waiting);
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
  EXPECT_EQ(command.error.CommandStatus, CMD_SUCCESS);
  EXPECT_EQ(l->Status, 0);
}

// ---------------------------------------------------------------------------
// Drive retries

// Drive 3 in the drive-adapter device table: a device of `type` on adapter
// 0 with handle 3, being removed when `removing`.
PALDeviceInfo_t& put_device(u8 type, bool removing = false) {
  // Static because PALMGR keeps a pointer to it after the function returns. Tests that call this
  // again get the same table with entry 3 rebuilt.
  static PALDeviceInfo_t table[PAL_DEVICE_TABLE_ENTRIES];
  PALMGR.PALDeviceInfo = table;
  PALDeviceInfo_t& e = table[3];
  // Wipes what an earlier row left behind, such as a frozen state, before the entry is filled
  // again.
  e = {};
  e.InUse = 1;
  e.PALDeviceType = type;
  e.PathMap = 1;
  e.NumPaths = 1;
  e.Path[0].Handle = 3;
  e.Path[0].PALRootPtr = &PALRoot[0];
  if (removing) e.DevState = PAL_DEVSTATE_REMOVING;
  return e;
}

struct RetryCase {
  const char* name;
  u8 device;
  u8 opcode;
  u8 iop_error;
  u8 scsi_status;
  u8 sense[3];  // key, ASC, ASCQ of fixed sense
  u8 code;      // response code byte (bit 7: information valid)
  u8 budget;
  u32 outstanding;
  bool retried;
  // What the resend must show: sent_status 2 means the retry is counted as recovered in the
  // logical request, and sent_budget is the retry count at the time of sending. Neither is read
  // for rows that are not retried.
  u8 sent_status, sent_budget;
};

// An ordinary retry costs one from the budget, 2 to 1, and counts as recovered. Queue full is
// different: with 3 commands outstanding the request is sent again at no cost, even with a budget
// of 0, while an idle drive with no budget left gets no retry. Several pairs vary one input, such
// as 4/44 sense on SATA against SAS.
const RetryCase kRetries[] = {
    {"unit attention", PAL_DEVICE_SAS, 0x28, 4, 1, {6, 0x29, 0}, 0x70, 2, 0, true, 2, 1},
    {"no budget", PAL_DEVICE_SAS, 0x28, 4, 1, {6, 0x29, 0}, 0x70, 0, 0, false, 0, 0},
    {"selection timeout", PAL_DEVICE_SAS, 0x28, 11, 0, {}, 0, 2, 0, false, 0, 0},
    {"selection timeout of an enclosure processor", PAL_DEVICE_SEP, 0x1C, 11, 0, {}, 0, 4, 0, true, 2, 3},
    {"TEST UNIT READY not ready", PAL_DEVICE_SAS, 0x00, 4, 1, {2, 4, 1}, 0x70, 2, 0, false, 0, 0},
    {"TEST UNIT READY unit attention", PAL_DEVICE_SAS, 0x00, 4, 1, {6, 0x29, 0}, 0x70, 2, 0, true, 2, 1},
    {"START STOP hardware error", PAL_DEVICE_SAS, 0x1B, 4, 1, {4, 0, 0}, 0x70, 2, 0, false, 0, 0},
    {"START STOP notify needed", PAL_DEVICE_SAS, 0x1B, 4, 1, {2, 4, 0x11}, 0x70, 2, 0, false, 0, 0},
    {"START STOP becoming ready", PAL_DEVICE_SAS, 0x1B, 4, 1, {2, 4, 0x01}, 0x70, 2, 0, false, 0, 0},
    {"START STOP other not ready", PAL_DEVICE_SAS, 0x1B, 4, 1, {2, 4, 0x02}, 0x70, 2, 0, true, 2, 1},
    {"deferred error", PAL_DEVICE_SAS, 0x2A, 4, 1, {6, 0x29, 0}, 0x71, 2, 0, false, 0, 0},
    {"SATA internal target failure", PAL_DEVICE_SATA, 0x2A, 4, 1, {4, 0x44, 0}, 0x70, 2, 0, false, 0, 0},
    {"SAS internal target failure", PAL_DEVICE_SAS, 0x2A, 4, 1, {4, 0x44, 0}, 0x70, 2, 0, true, 2, 1},
    {"SATA medium error", PAL_DEVICE_SATA, 0x28, 4, 1, {3, 0x11, 0}, 0x70, 2, 0, false, 0, 0},
    {"medium error at a known block", PAL_DEVICE_SAS, 0x88, 4, 1, {3, 0x11, 0}, 0xF0, 2, 0, false, 0, 0},
    {"medium error, block unknown", PAL_DEVICE_SAS, 0x28, 4, 1, {3, 0x11, 0}, 0x70, 2, 0, true, 2, 1},
    {"INQUIRY of page 0xB1", PAL_DEVICE_SAS, 0x12, 4, 1, {5, 0x24, 0}, 0x70, 2, 0, false, 0, 0},
    {"queue full while busy", PAL_DEVICE_SAS, 0x28, 4, 20, {}, 0x70, 2, 3, true, 0, 2},
    {"queue full while busy, budget spent", PAL_DEVICE_SAS, 0x28, 4, 20, {}, 0x70, 0, 3, true, 0, 0},
    {"queue full while idle, budget spent", PAL_DEVICE_SAS, 0x28, 4, 20, {}, 0x70, 0, 0, false, 0, 0},
    {"enclosure processor busy", PAL_DEVICE_SEP, 0x1C, 4, 20, {}, 0x70, 4, 0, true, 0, 3},
};

TEST_F(Completion, DriveRequestRetryTable) {
  for (const RetryCase& t : kRetries) {
    SCOPED_TRACE(t.name);
    put_device(t.device);
    pdd[3].outstanding = t.outstanding;
    logical_request* l = logical();
    physical_request* p = physical(l);
    p->cdb[0] = t.opcode;
    // Byte 1 bit 0 asks for a vital product data page and byte 2 names it. The retry code looks at
    // the page as well as the opcode, so both are needed for this row.
    if (t.opcode == 0x12) p->cdb[1] = 1, p->cdb[2] = 0xB1;
    p->driver_status = 4;
    p->iop_error = t.iop_error;
    p->iop_scsi_status = t.scsi_status;
    p->iop_sense_byte_0 = t.code;
    p->iop_sense_key = t.sense[0];
    p->iop_sense_code = t.sense[1];
    p->iop_sense_qual = t.sense[2];
    p->retry_count = t.budget;
    u32 sent = adapter_->sent_count();
    EXPECT_EQ(drive_request_retry(p), t.retried ? 1u : 0u);
    // Checked along with the return value: a result of 1 must mean that the request really went to
    // the adapter again, exactly once.
    EXPECT_EQ(adapter_->sent_count() - sent, t.retried ? 1u : 0u);
    if (t.retried) {
      EXPECT_EQ(adapter_->last_sent().request, p);
      // The send clears driver_status; a retry counted as recovered shows
      // in the logical request's status.
      EXPECT_EQ((l->Status & LSTATUS_RECOVERED) != 0, t.sent_status == 2);
      EXPECT_EQ(adapter_->last_sent().retry_count, t.sent_budget);
    }
  }
  pdd[3].outstanding = 0;
}

// The requests carry a unit attention and a budget of 2, which the table above shows being
// retried. The refusal therefore has to come from the drive number, the missing drive or the
// request type.
TEST_F(Completion, DriveRequestRetryRefusesRequestsItMayNotTouch) {
  put_device(PAL_DEVICE_SAS);
  struct {
    const char* name;
    u32 drive;
    u32 request_type;
  } cases[] = {{"drive 32", 32, 0}, {"absent drive", 4, 0}, {"reset recovery", 3, RT_RESET_RECOVERY},
               {"marked not to retry", 3, 0x100000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logical_request* l = logical();
    l->request_type = c.request_type;
    physical_request* p = physical(l);
    p->drive = static_cast<u8>(c.drive);
    p->iop_error = 4;
    p->iop_scsi_status = 1;
    p->iop_sense_byte_0 = 0x70;
    p->iop_sense_key = 6;
    p->retry_count = 2;
    EXPECT_EQ(drive_request_retry(p), 0u);
  }
}

TEST_F(Completion, SasDeviceIsFrozenOnItsFreezeStatus) {
  struct {
    u8 device, exempt, status;
    bool frozen;
  } cases[] = {{PAL_DEVICE_SAS, 0, 0x52, true}, {PAL_DEVICE_SAS, 0, 0x53, true}, {PAL_DEVICE_SAS, 1, 0x52, false},
               {PAL_DEVICE_SATA, 0, 0x52, false}, {PAL_DEVICE_SAS, 0, 0x51, false}};
  for (auto& t : cases) {
    // The exempt column is passed as put_device's removing argument, so the exempt device is one
    // that is on its way out: it must not be frozen even on status 0x52.
    PALDeviceInfo_t& device = put_device(t.device, t.exempt);
    physical_request* p = physical(logical());
    // Matches Path[0].Handle in the table entry, which ties the request to the device whose state
    // is checked.
    p->PALPhyReq.Handle = 3;
    p->iop_scsi_status = t.status;
    // The result is ignored, as freezing is a side effect on the device entry. Both flags checked
    // below have to change together.
    drive_request_retry(p);
    EXPECT_EQ((device.DevState & PAL_DEVSTATE_FROZEN) != 0, t.frozen) << int(t.status);
    EXPECT_EQ((device.extDevState & PAL_FREEZE_AFTER_RESET) != 0, t.frozen) << int(t.status);
  }
}

TEST_F(Completion, ResetRecoveryRestartsOrFailsTheDrive) {
  struct {
    u8 iop_error, count, present;
    // The limit depends on the error. Code 10 goes from 0 to 1 and from 1 to 2, and at 2 the drive
    // is failed and the count returns to 0; code 14 still goes from 4 to 5 and fails at 5. An
    // absent drive is not tried again even at count 0.
    u8 count_after;  // 0 after a good completion or a failed drive, else the count
  } cases[] = {{0, 2, 1, 0}, {4, 5, 1, 0}, {10, 0, 1, 1}, {10, 1, 1, 2}, {10, 2, 1, 0},
               {14, 4, 1, 5}, {14, 5, 1, 0}, {10, 0, 0, 0}};
  init_event_notifier();  // failing a drive logs its event
  for (auto& t : cases) {
    drive_params[3].drive_present = t.present;
    // Set before each row because the flag must be cleared by every outcome: good, restarted or
    // failed.
    pdd[3].reset = 1;
    physical_request* p = physical(nullptr);
    p->iop_error = t.iop_error;
    p->reset_count = t.count;
    reset_recovery_request_complete(p);
    EXPECT_EQ(p->reset_count, t.count_after) << int(t.iop_error) << "/" << int(t.count);
    EXPECT_EQ(pdd[3].reset, 0);
    free_physical_request(p);
  }
}

// Needs no kernel or pools, as get_sense_info works on a bare request. The three parts cover no
// usable sense, the fixed format and the descriptor format.
TEST(SenseInfo, FixedAndDescriptorFormats) {
  auto request = std::make_unique<physical_request>();
  physical_request& p = *request;
  u8 key, asc, ascq, valid;
  u64 info;
  u8* s = &p.iop_sense_byte_0;

  // With an adapter error other than 4 the sense bytes are not used, even though the status says
  // check condition. The caller gets key 0 and 0xFF for both codes.
  p.iop_error = 2;
  p.iop_scsi_status = 1;
  get_sense_info(&p, &key, &asc, &ascq, &valid, &info);
  EXPECT_EQ(key, 0);
  EXPECT_EQ(asc, 0xFF);
  EXPECT_EQ(ascq, 0xFF);

  p.iop_error = 4;
  std::memset(s, 0, 56);
  // 0x70 is fixed-format sense and bit 7 says the information field is valid. Bytes 3 to 6 hold it
  // with the high byte first, so 00 12 34 56 reads as 0x123456.
  s[0] = 0xF0;
  s[2] = 0x03;
  s[3] = 0x00, s[4] = 0x12, s[5] = 0x34, s[6] = 0x56;
  s[12] = 0x11;
  s[13] = 0x04;
  get_sense_info(&p, &key, &asc, &ascq, &valid, &info);
  EXPECT_EQ(key, 3);
  EXPECT_EQ(asc, 0x11);
  EXPECT_EQ(ascq, 0x04);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(info, 0x123456u);

  std::memset(s, 0, 56);
  // In descriptor format the key, ASC and ASCQ sit in bytes 1 to 3 instead of 2, 12 and 13.
  s[0] = 0x72;
  s[1] = 0x04;
  s[2] = 0x44;
  s[3] = 0x9D;
  // Room for one information descriptor: 2 header bytes plus the 0x0A that follow. Its 0x80 marks
  // the value as valid, and the value fills bytes 12 to 19, high byte first.
  s[7] = 12;
  s[8] = 0x00, s[9] = 0x0A, s[10] = 0x80;
  for (int i = 0; i < 8; ++i) s[12 + i] = static_cast<u8>(i + 1);
  // A caller that does not need the valid flag may pass null for it.
  get_sense_info(&p, &key, &asc, &ascq, nullptr, &info);
  EXPECT_EQ(key, 4);
  EXPECT_EQ(asc, 0x44);
  EXPECT_EQ(ascq, 0x9D);
  EXPECT_EQ(info, 0x0102030405060708u);
}

// ---------------------------------------------------------------------------
// Sequences

TEST_F(Completion, SequenceHeadIsSentOnceItsMembersAreDone) {
  logical_request* l = logical();
  physical_request* head = physical(l);
  physical_request* m1 = physical(l);
  physical_request* m2 = physical(l);
  // A head is recognised by pointing at itself, and members point at the head. sequence_count is
  // the number of members that must finish before the head may be sent.
  head->sequence = head;
  head->sequence_count = 2;
  m1->sequence = m2->sequence = head;
  m1->driver_status = 2;
  u32 sent = adapter_->sent_count();
  EXPECT_EQ(check_for_sequence(m1), 1);
  EXPECT_EQ(adapter_->sent_count(), sent);
  EXPECT_EQ(l->Status, LSTATUS_RECOVERED);
  // The last outstanding member: the first call left one to go and sent nothing, and this one
  // releases the head to the adapter.
  EXPECT_EQ(check_for_sequence(m2), 1);
  EXPECT_EQ(adapter_->sent_count(), sent + 1);
  EXPECT_EQ(adapter_->last_sent().request, head);
}

TEST_F(Completion, SequenceWithADmaErrorFailsEveryUnsentMember) {
  logical_request* l = logical();
  physical_request* head = physical(l);
  physical_request* w = physical(l);
  physical_request* m = physical(l);
  // The head holds the sequence's stripe lock; completing it releases it.
  head->stripe = 64;
  head->stripe_length = 16;
  lock_stripe_internal(head->stripe, head->stripe_length, l->unit, 1, l);
  head->sequence = head;
  head->sequence_count = 1;
  // w hangs behind the head and has not been sent either, so it has to be failed along with it. m
  // stands for the member that was sent and has come back.
  head->next_request = w;
  w->sequence = head;
  m->sequence = head;
  m->wcxc_transfer_status.status = 0x20;
  u32 queued = completion_list_length();
  // Nothing of the chain waits for DMA: the member that failed it is
  // completed by its caller, or its logical request would never finish.
  EXPECT_EQ(check_for_sequence(m), 1);
  EXPECT_TRUE(klog_has("DMA operation failed: preq="));
  // The head and w are added but m is not. With no CMPLT task running they stay on the list to be
  // counted.
  EXPECT_EQ(completion_list_length(), queued + 2);
  for (physical_request* p : {head, w}) {
    EXPECT_EQ(p->driver_status, 4);
    EXPECT_EQ(p->iop_error, 255);
  }
  EXPECT_EQ(locked_stripes, 0u);
}

TEST_F(Completion, ParityWritesAreSentBeforeTheirDataWrites) {
  logical_request* l = logical();
  physical_request* d1 = physical(l);
  physical_request* p1 = physical(l);
  physical_request* d2 = physical(l);
  physical_request* p2 = physical(l);
  physical_request* chain[] = {d1, p1, d2, p2};
  for (int i = 0; i < 4; ++i) {
    chain[i]->cdb[0] = 0x2A;
    chain[i]->parity_drive = 9;
    // Odd positions go to drive 9, the parity drive, and even ones to drives 0 and 2. A write
    // counts as parity when its drive equals its parity_drive.
    chain[i]->drive = static_cast<u8>(i % 2 ? 9 : i);
    chain[i]->next_request = i < 3 ? chain[i + 1] : nullptr;
  }
  // The chain d1, p1, d2, p2 is split in two: p1 and p2 are returned to be sent now, while d1 and
  // d2 wait as a second chain headed by d1.
  physical_request* first = resequence_parity_writes_first(d1);
  EXPECT_EQ(first, p1);
  EXPECT_EQ(p1->next_request, p2);
  EXPECT_EQ(p2->next_request, nullptr);
  EXPECT_EQ(d1->next_request, d2);
  // One for each parity write. As they complete, check_for_sequence counts them off and then sends
  // d1, so data is not written before its parity.
  EXPECT_EQ(d1->sequence_count, 2);
  for (physical_request* p : {p1, p2}) {
    EXPECT_EQ(p->sequence, d1);
    EXPECT_EQ(p->operation_type, RECOVER_OPERATION);
  }
}

TEST_F(Completion, SequenceOfTheWrongKindLocksUp) {
  physical_request* a = physical(nullptr);
  physical_request* b = physical(nullptr);
  a->cdb[0] = b->cdb[0] = 0x2A;
  a->next_request = b;
  a->drive = 1;
  b->drive = 2;
  // Neither drive 1 nor drive 2 is the parity drive, so splitting the chain would leave the parity
  // half empty.
  a->parity_drive = b->parity_drive = 9;  // no parity write
  EXPECT_EQ(lockup_of([a] { resequence_parity_writes_first(a); }), LU_UNEXPECTED_PROGRAM_ERROR);
  EXPECT_TRUE(wait_line("FAILED: RPWF: Didn't find both parity & data writes!!"));
  EXPECT_TRUE(wait_line("line=163"));
}

TEST_F(Completion, SequenceWithAReadLocksUp) {
  physical_request* a = physical(nullptr);
  physical_request* b = physical(nullptr);
  a->cdb[0] = 0x2A;
  // READ(10) behind a WRITE(10): the chain may hold nothing but writes, and a single other
  // operation is enough to lock up.
  b->cdb[0] = 0x28;
  a->next_request = b;
  EXPECT_EQ(lockup_of([a] { resequence_parity_writes_first(a); }), LU_UNEXPECTED_PROGRAM_ERROR);
  EXPECT_TRUE(wait_line("FAILED: RPWF: Unanticipated operation type found in sequence!"));
  EXPECT_TRUE(wait_line("LOCKUP: function=resequence_parity_writes_first, file=tasks/complete, line=147"));
}

}  // namespace
