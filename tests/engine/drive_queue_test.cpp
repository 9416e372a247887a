// The drive queues: the two-sweep elevator, the order in which a drive's
// queues are served, the send routine's refusals and timeouts, the
// adapter-queue-full ring, queue depths, and failing a drive's requests.
#include <vector>

#include "engine_fixture.h"
#include "bkgnd/rebuild_services.h"
#include "cache/cache.h"
#include "cache/engine_services.h"
#include "halapi/ciss.h"
#include "raid/reset_recovery.h"
#include "tasks/neighbour_services.h"
#include "tasks/request_type.h"



namespace {

using enginetest::Completions;
using enginetest::EngineTest;

class DriveQueues : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    hold_time();
    for (u32 d = 0; d < 4; ++d) adapter_->add_drive(d);
  }
  // Queues only (as a refused request is kept), returning the request.
  physical_request* queued(u32 drive, u64 block) {
    physical_request* p = request(drive, block, 8);
    OS_global_lock_guard g;
    elevator_queue(p, 0);
    return p;
  }
  std::vector<u64> drain_blocks(u32 drive) {
    std::vector<u64> v;
    OS_global_lock_guard g;
    while (physical_request* r = elevator_dequeue(drive)) v.push_back(r->block);
    return v;
  }
};

TEST_F(DriveQueues, TheElevatorServesTwoSweepsInBlockOrder) {
  for (u64 b : {100, 50, 100, 200, 100, 70, 20}) queued(1, b);
  // The first sweep runs from the head up (equal blocks in arrival order),
  // the second from the lowest block of those below the head.
  EXPECT_EQ(drain_blocks(1), (std::vector<u64>{100, 100, 100, 200, 20, 50, 70}));
  EXPECT_EQ(pdd[1].queued, 0u);

  drive_params[2].rpm = DRIVE_RPM_NON_ROTATING;  // a solid-state drive keeps arrival order
  for (u64 b : {100, 50, 100, 200, 20}) queued(2, b);
  EXPECT_EQ(drain_blocks(2), (std::vector<u64>{100, 50, 100, 200, 20}));
}

// A sweep takes 51 insertions; then even a request ahead of the head waits
// for the next sweep, and with both full, the spill queue, which moves in at
// the next sweep change.
TEST_F(DriveQueues, FullSweepsOverflowIntoTheNextAndTheSpillQueue) {
  queued(1, 1000);
  for (u32 i = 0; i < 51; ++i) queued(1, 2000 + i);
  EXPECT_EQ(pdd[1].current_sweep_count, 51u);
  queued(1, 5000);  // ahead of the head, but the current sweep is full
  for (u32 i = 0; i < 50; ++i) queued(1, 10 + i);
  EXPECT_EQ(pdd[1].next_sweep_count, 51u);
  queued(1, 3000);
  queued(1, 5);
  EXPECT_EQ(pdd[1].spill_q_head->block, 3000u);
  std::vector<u64> order = drain_blocks(1);
  ASSERT_EQ(order.size(), 1u + 51 + 1 + 50 + 2);
  EXPECT_EQ(order[0], 1000u);
  EXPECT_EQ(order[51], 2050u);
  EXPECT_EQ(order[52], 10u);            // the next sweep, lowest first
  EXPECT_EQ(order[52 + 49], 59u);
  EXPECT_EQ(order[52 + 50], 5000u);
  // The spilled requests joined at the sweep change; the new current sweep
  // was full, so both went to the sweep after it.
  EXPECT_EQ(order[103], 5u);
  EXPECT_EQ(order[104], 3000u);
}

// The internal queue, then the one re-queued request, then the elevator,
// then low-priority flush work; with the cache's drain flag each elevator
// request brings one low-priority request into the elevator.
TEST_F(DriveQueues, QueuesAreServedInTheirOrder) {
  physical_request* flush = request(1, 900, 8);
  flush->logical->request_type = RT_FLUSH;
  physical_request* normal = request(1, 300, 8);
  physical_request* again = request(1, 700, 8);
  physical_request* urgent = request(1, 500, 8);
  urgent->originator_code = ORIG_INTERNAL_COMMAND;
  urgent->logical->wake_id = 1;  // the ERROR task's
  {
    OS_global_lock_guard g;
    elevator_queue(flush, 0);
    elevator_queue(normal, 0);
    elevator_queue(again, 1);  // a refused request goes back to "re-Q"
    elevator_queue(urgent, 1);
  }
  EXPECT_EQ(pdd[1].queued, 4u);
  EXPECT_EQ(drain_blocks(1), (std::vector<u64>{500, 700, 300, 900}));

  // With the drain flag, serving 400 brings the flush piece (50) into the
  // elevator's next sweep, where a later request (60) sorts behind it;
  // without it, 50 would wait until the elevator is empty.
  cache.state_flags = CACHE_FLAG_DRAIN_LOW_PRIORITY;
  physical_request* f2 = request(1, 50, 8);
  f2->logical->request_type = RT_FLUSH;
  {
    OS_global_lock_guard g;
    elevator_queue(f2, 0);
  }
  queued(1, 400);
  queued(1, 600);
  {
    OS_global_lock_guard g;
    EXPECT_EQ(elevator_dequeue(1)->block, 400u);
  }
  queued(1, 60);
  EXPECT_EQ(drain_blocks(1), (std::vector<u64>{600, 50, 60}));
  cache.state_flags = 0;
}

// What the send routine refuses, and with which code; a device that is
// going away ends the request instead of refusing it.
TEST_F(DriveQueues, TheSendRoutineRefusesWhatCannotGoNow) {
  struct Case {
    const char* what;
    std::function<void(physical_request*)> arrange;
    u32 code;
    bool sent;
    bool completed;
  };
  const Case cases[] = {
      {"ready", [](physical_request*) {}, QDR_SENT, true, false},
      {"queue full", [](physical_request*) { drive_params[1].qdepth_limit = 1, pdd[1].outstanding = 1; }, QDR_QUEUE_FULL,
       false, false},
      {"device frozen", [](physical_request*) { PALMGR.PALDeviceInfo[1].DevState = 0x10; }, QDR_NOT_READY, false,
       false},
      {"device removed", [](physical_request*) { PALMGR.PALDeviceInfo[1].DevState = 0x80; }, QDR_SENT, false, true},
      {"device unavailable", [](physical_request*) { PALMGR.PALDeviceInfo[1].DevState = 0x08; }, QDR_SENT, false,
       true},
      {"bus in reset delay", [](physical_request*) { bus_reset_occurred = 1, bus_reset_delay_counter[0] = 4; },
       QDR_BUS_RESET_DELAY, false, false},
      {"drive awaits reset recovery", [](physical_request*) { bus_reset_occurred = 1, pdd[1].reset = 1; },
       QDR_AWAITS_RESET_RECOVERY, false, false},
      {"I/O held", [](physical_request*) { IoPathVars.driver_disabled = 1; }, QDR_IO_HELD, false, false},
      {"internal command of the ERROR task while I/O is held",
       [](physical_request* p) {
         IoPathVars.driver_disabled = 1;
         p->originator_code = ORIG_INTERNAL_COMMAND;
         p->logical->wake_id = 1;
       },
       QDR_SENT, true, false},
      {"no adapter on the path", [](physical_request*) { PALMGR.PALDeviceInfo[1].Path[0].PALRootPtr = nullptr; },
       QDR_NOT_READY, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Completions done;
    physical_request* p = request(1, 0, 8, false, &done);
    c.arrange(p);
    u32 sent = adapter_->sent_count();
    EXPECT_EQ(send(p), c.code);
    EXPECT_EQ(p->reject_code, c.code == QDR_SENT || c.completed ? 0 : c.code);
    EXPECT_EQ(adapter_->sent_count() - sent, c.sent ? 1u : 0u);
    if (c.completed) {
      EXPECT_TRUE(eventually([&] { return done.count == 1 && done.failed == 1; }));
    }
    // Put the drive back as it was.
    if (c.sent) adapter_->complete(p);
    adapter_->add_drive(1);
    pdd[1].outstanding = 0;
    pdd[1].reset = 0;
    bus_reset_occurred = 0;
    bus_reset_delay_counter[0] = 0;
    IoPathVars.driver_disabled = 0;
  }
  EXPECT_TRUE(klog_has("FAILED: QDR PALRootPtr is NULL for PR=0x"));
}

// While a rebuild of the request's drive group runs at high priority, other
// requests wait while the drive is busy, and reads that go get the FUA bit
// (except on the AHCI adapter).
TEST_F(DriveQueues, ARebuildThrottlesItsDrives) {
  rebuild_running = 1;
  zktest::set_configuration_loaded(true);
  zktest::configuration_image().ctlr.rp = 100;  // the controller block's rebuild priority
  pdd[1].outstanding = 2;
  physical_request* p = request(1, 0, 8);
  EXPECT_EQ(send(p), QDR_QUEUE_FULL);
  pdd[1].outstanding = 1;
  EXPECT_EQ(send(p), QDR_SENT);
  EXPECT_EQ(p->cdb[1] & 0x08, 0x08);
  adapter_->complete(p);
  pdd[1].outstanding = 0;
  PALRoot[0].kind = PAL_ADAPTER_AHCI;
  physical_request* q = request(1, 0, 8);
  EXPECT_EQ(send(q), QDR_SENT);
  EXPECT_EQ(q->cdb[1] & 0x08, 0);
  rebuild_running = 0;
}

TEST_F(DriveQueues, CommandTimeoutsFollowTheOperation) {
  struct Case {
    const char* what;
    std::vector<u8> cdb;
    u32 timeout;
    bool huge;
  } cases[] = {
      {"TEST UNIT READY to an idle drive", {0x00}, 5, false},
      {"READ(10) of 8 blocks", {0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x08}, 20, false},
      {"WRITE(10) of 2048 blocks", {0x2A, 0, 0, 0, 0, 0, 0, 0x08, 0x00}, 60, true},
      {"READ(16) of 1025 blocks", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01}, 60, true},
      {"SYNCHRONIZE CACHE", {0x35}, 60, true},
      {"WRITE BUFFER", {0x3B}, 600, true},
      {"INQUIRY", {0x12}, 5, false},
      {"READ CAPACITY(16)", {0x9E, 0x10}, 5, false},
      {"START STOP UNIT", {0x1B}, 20, false},
      {"WRITE SAME(16)", {0x93}, 20, false},
      {"anything else", {0xA0}, 20, false},
  };
  startup_discovery_complete = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    physical_request* p = request(1, 0, 8);
    std::memset(p->cdb, 0, sizeof p->cdb);
    std::copy(c.cdb.begin(), c.cdb.end(), p->cdb);
    p->cdb_length = c.cdb[0] == 0x88 ? 16 : 10;
    ASSERT_EQ(send(p), QDR_SENT);
    EXPECT_EQ(p->timeout_value - one_sec_tick, c.timeout);
    EXPECT_EQ(p->queue_flags & 1, c.huge ? 1 : 0);
    EXPECT_EQ(pdd[1].huge, c.huge ? 1u : 0u);
    adapter_->complete(p);
    EXPECT_EQ(pdd[1].huge, 0u);
  }
  // While a long command is out, short ones get a long timeout too; a drive
  // with commands out gets 20 s for what is 5 s when idle.
  physical_request* sync = request(1, 0, 8);
  sync->cdb[0] = 0x35;
  ASSERT_EQ(send(sync), QDR_SENT);
  physical_request* read = request(1, 0, 8);
  ASSERT_EQ(send(read), QDR_SENT);
  EXPECT_EQ(read->timeout_value - one_sec_tick, 60u);
  adapter_->complete(sync);
  adapter_->complete(read);
  ASSERT_EQ(send(request(1, 0, 8)), QDR_SENT);  // a short command is out
  physical_request* tur = request(1, 0, 8);
  std::memset(tur->cdb, 0, sizeof tur->cdb);
  ASSERT_EQ(send(tur), QDR_SENT);
  EXPECT_EQ(tur->timeout_value - one_sec_tick, 20u);
  // The host's driver asks for 60 s on everything.
  AlphaHost = 1;
  physical_request* alpha = request(2, 0, 8);
  std::memset(alpha->cdb, 0, sizeof alpha->cdb);
  ASSERT_EQ(send(alpha), QDR_SENT);
  EXPECT_EQ(alpha->timeout_value - one_sec_tick, 60u);
  AlphaHost = 0;
  // A pass-through brings its own.
  physical_request* pass = request(2, 0, 8);
  pass->originator_code = ORIG_PASS_THROUGH;
  pass->timeout_value = 33;
  ASSERT_EQ(send(pass), QDR_SENT);
  EXPECT_EQ(pass->timeout_value - one_sec_tick, 33u);
}

TEST_F(DriveQueues, SendingARequestThatIsOutstandingStopsTheFirmware) {
  physical_request* p = request(1, 0, 8);
  ASSERT_EQ(send(p), QDR_SENT);
  std::thread([this, p] { send(p); }).detach();
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_REQ_ALREADY_OUTSTANDING);
  EXPECT_TRUE(klog_has("file=core/queue_drive_request"));
}

// With no adapter message free, a refused drive enters the ring once; the
// next completion on the adapter serves it first.
TEST_F(DriveQueues, DrivesWaitingForAnAdapterMessageAreServedInTurn) {
  adapter_->set_frames_available(1);
  physical_request* first = request(1, 0, 8);
  ASSERT_EQ(send(first), QDR_SENT);
  physical_request* waiting = request(2, 0, 8);
  {
    OS_global_lock_guard g;
    queue_elevator_request(waiting);  // refused, kept at the front of drive 2
    queue_elevator_request(request(2, 64, 8));
  }
  EXPECT_EQ(waiting->reject_code, QDR_NO_ADAPTER_MESSAGE);
  EXPECT_EQ(AQF[0].active, 1);
  EXPECT_EQ(AQF[0].insert, 1u);  // entered once
  EXPECT_EQ(AQF[0].drive[0], 2u);
  EXPECT_EQ(pdd[2].re_q, waiting);
  ASSERT_TRUE(adapter_->complete(first));
  EXPECT_EQ(adapter_->last_sent().request, waiting);
  EXPECT_EQ(AQF[0].active, 0);
  EXPECT_EQ(AQF[0].flag[2], 0u);
}

TEST_F(DriveQueues, QueueDepthLimits) {
  struct Case {
    u16 reported;
    u16 ceiling;
    bool present;
    bool override;
    u16 limit;
  } cases[] = {
      {0, 0, true, false, 32},     // nothing reported: 0xFFFF, no ceiling: 32
      {64, 0, true, false, 32},
      {64, 16, true, false, 16},
      {8, 16, true, false, 8},
      {8, 16, true, true, 16},
      {64, 300, true, false, 32},  // a ceiling above 255 is no ceiling
      {8, 0, true, false, 8},
      {0, 0, false, false, 0xFFFF},
      {64, 16, false, false, 16},
  };
  for (const Case& c : cases) {
    drive_params[1].write_cache_is_enabled = 1;
    drive_params[1].wce_queue_depth_limit = c.reported;
    drive_params[1].drive_present = c.present;
    max_drive_queue_depth = c.ceiling;
    IoPathVars.diags_options = c.override ? DIAGS_QUEUE_DEPTH_OVERRIDE : 0;
    configure_queue_depth(1);
    EXPECT_EQ(drive_params[1].qdepth_limit, c.limit) << c.reported << "/" << c.ceiling;
  }
  IoPathVars.diags_options = 0;
  max_drive_queue_depth = 0;
  // A limit of 0 never refuses for depth.
  drive_params[1].qdepth_limit = 0;
  for (u32 i = 0; i < 40; ++i) EXPECT_EQ(send(request(1, i * 8, 8)), QDR_SENT);
}

// A drive that goes away: its queued requests fail at once, and the
// adapter's commands are completed now; the adapter's late answer for one of
// them is dropped, so each is completed once.
TEST_F(DriveQueues, FailingADriveCompletesEachOfItsRequestsOnce) {
  Completions done;
  physical_request* out = request(1, 0, 8, false, &done);
  ASSERT_EQ(send(out), QDR_SENT);
  for (u64 b : {64, 128}) {
    physical_request* p = request(1, b, 8, false, &done);
    OS_global_lock_guard g;
    elevator_queue(p, 0);
  }
  drive_params[1].drive_present = 0;
  fail_outstanding_drive_requests(1);
  EXPECT_TRUE(eventually([&] { return done.count == 3; }));
  EXPECT_EQ(done.failed, 3u);
  EXPECT_EQ(pdd[1].outstanding, 0u);
  EXPECT_EQ(pdd[1].queued, 0u);
  EXPECT_FALSE(adapter_->complete(out));  // its frame is stale: dropped, not completed again
  EXPECT_EQ(adapter_->stale_frames_dropped, 1u);
  EXPECT_EQ(done.count, 3u);
}

// On an adapter that is not of the SAS kind, the drive's outstanding
// commands end through a device reset; a reset that fails stops the firmware.
TEST_F(DriveQueues, FailingADriveOnAnotherAdapterResetsIt) {
  PALRoot[0].kind = PAL_ADAPTER_AHCI;
  ASSERT_EQ(send(request(1, 0, 8)), QDR_SENT);
  fail_outstanding_drive_requests(1);
  EXPECT_EQ(adapter_->resets, 1u);
  ASSERT_EQ(send(request(2, 0, 8)), QDR_SENT);
  adapter_->reset_fails = true;
  std::thread([] { fail_outstanding_drive_requests(2); }).detach();
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_SMGR_RESET_TARGET_ERROR);
  EXPECT_TRUE(klog_has("FAILED: fail_outstanding_drive_requests D002 p0 PAL_API ResetDev failure"));
}

// A request for a drive number that has no queues fails at once instead of
// disappearing.
TEST_F(DriveQueues, ARequestForADriveWithoutQueuesFails) {
  Completions done;
  physical_request* p = request(40, 0, 8, false, &done);
  {
    OS_global_lock_guard g;
    queue_elevator_request(p);
  }
  EXPECT_TRUE(eventually([&] { return done.count == 1 && done.failed == 1; }));
  EXPECT_EQ(adapter_->sent_count(), 0u);
}

}  // namespace
