// Command timeouts on the virtual clock: the timeout list's order, and the
// ladder a command that never answers climbs (abort, device reset, second
// reset, lockup), second by second, through the heartbeat of a booted
// machine.
#include <algorithm>
#include <vector>

#include "engine_fixture.h"
#include "monitor/engine_services.h"
#include "monitor/mp_store.h"
#include "raid/reset_recovery.h"


namespace {

using enginetest::Completions;
using enginetest::EngineTest;

std::vector<physical_request*> g_fired;
void record_fire(physical_request* r) {
  g_fired.push_back(r);
  cancel_timeout_callback(r);
}

std::vector<physical_request*> timeout_list() {
  std::vector<physical_request*> v;
  OS_global_lock_guard g;
  for (physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst) v.push_back(r);
  return v;
}

physical_request* bare_request() {
  physical_request* p = alloc_physical_request();
  std::memset(p, 0, sizeof *p);
  return p;
}

// Equal expiries keep insertion order; earlier ones go ahead of later ones
// wherever they are inserted.
TEST_F(EngineTest, TimeoutListIsOrderedByExpiryThenByInsertion) {
  hold_time();
  physical_request* r[6];
  for (auto*& x : r) x = bare_request();
  set_timeout_callback(r[0], 10, record_fire);
  set_timeout_callback(r[1], 10, record_fire);  // same expiry: after r[0]
  set_timeout_callback(r[2], 5, record_fire);   // new head
  set_timeout_callback(r[3], 20, record_fire);  // new tail
  set_timeout_callback(r[4], 10, record_fire);  // middle, after the other tens
  set_timeout_callback(r[5], 7, record_fire);   // middle
  EXPECT_EQ(timeout_list(), (std::vector<physical_request*>{r[2], r[5], r[0], r[1], r[4], r[3]}));

  // Taking a request off that is not on the list changes nothing; so does
  // taking one off twice.
  physical_request* stray = bare_request();
  stray->timeout_handler = record_fire;
  cancel_timeout_callback(stray);
  cancel_timeout_callback(r[1]);
  cancel_timeout_callback(r[1]);
  EXPECT_EQ(timeout_list(), (std::vector<physical_request*>{r[2], r[5], r[0], r[4], r[3]}));

  g_fired.clear();
  seconds(10);
  EXPECT_EQ(g_fired, (std::vector<physical_request*>{r[2], r[5], r[0], r[4]}));
  reschedule_timeout_callback(r[3], 3, record_fire);
  seconds(3);
  EXPECT_EQ(g_fired.back(), r[3]);
  EXPECT_TRUE(timeout_list().empty());
  for (auto* x : r) free_physical_request(x);
  free_physical_request(stray);
}

// An expiry already past when the heartbeat looks still fires: a request
// armed for 0 seconds right after a heartbeat is handled by the next one,
// and does not block the requests behind it.
TEST_F(EngineTest, AnExpiryInThePastFiresAndDoesNotBlockTheList) {
  hold_time();
  physical_request* now = bare_request();
  physical_request* later = bare_request();
  set_timeout_callback(now, 0, record_fire);
  set_timeout_callback(later, 1, record_fire);
  g_fired.clear();
  seconds(2);
  EXPECT_EQ(g_fired, (std::vector<physical_request*>{now, later}));
  free_physical_request(now);
  free_physical_request(later);
}

// A SAS disk with one command that its adapter never answers: the abort at
// the command's own timeout (20 s for a short read), the device reset 3 s
// later, the second reset 7 s after that and the lockup 18 s after the
// second reset. The adapter answers the abort and reports each reset done.
TEST_F(EngineTest, AHungSasCommandIsAbortedResetTwiceAndLocksUpOnTime) {
  adapter_->add_drive(5, PAL_DEVICE_SAS);
  hold_time();
  physical_request* p = request(5, 0x1234, 8);
  p->retry_count = 2;
  u32 sent_at = one_sec_tick;
  ASSERT_EQ(send(p), QDR_SENT);
  EXPECT_EQ(p->timeout_value, sent_at + 20);

  const std::string key = "D005 DevType=2 DevState=0x0 Op=0x28 LBA=0x1234 cmds=1 retry=2 reset=0: ";
  // Each text and the seconds after the send at which it is printed.
  const std::vector<std::pair<std::string, std::vector<u32>>> expected = {
      {key + "ABORT COMMAND", {20}},
      {key + "ABORT SUCCEEDED", {20}},
      {key + "RESET DEVICE", {23}},
      {key + "RE-RESET DEVICE", {30}},
      {"ALERT: D005 p0: reset on timeout or link fault...", {23, 30}},
      {"D005 p0: reset succeeded", {23, 30}},
      {key + "LOCKUP", {48}},
  };
  for (u32 s = 1; s <= 48; ++s) {
    uint64_t mark = log_mark();
    seconds(1);
    if (s < 48) {
      ASSERT_EQ(one_sec_tick, sent_at + s);
    }
    for (const auto& [text, when] : expected) {
      bool due = std::find(when.begin(), when.end(), s) != when.end();
      EXPECT_EQ(logged_since(mark, text), due) << text << " at " << s;
    }
  }
  EXPECT_EQ(adapter_->aborts, 1u);
  EXPECT_EQ(adapter_->resets, 2u);
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_SMGR_RESET_TARGET_ERROR);
  EXPECT_TRUE(klog_has("LOCKUP: function=timeout_handler_stage5_lockup, file=tasks/heartbeat, line=357"));
}

// SATA devices get no abort: the first step is the device reset.
TEST_F(EngineTest, AHungSataCommandIsNotAbortedButReset) {
  adapter_->add_drive(6, PAL_DEVICE_SATA);
  hold_time();
  Completions done;
  physical_request* p = request(6, 64, 8, false, &done);
  p->retry_count = 2;
  ASSERT_EQ(send(p), QDR_SENT);
  uint64_t mark = log_mark();
  seconds(22);
  EXPECT_FALSE(logged_since(mark, "ABORT"));
  EXPECT_EQ(adapter_->aborts, 0u);
  seconds(1);
  EXPECT_TRUE(logged_since(mark, "DevType=1 DevState=0x0 Op=0x28 LBA=0x40 cmds=1 retry=2 reset=0: RESET DEVICE"));
  EXPECT_EQ(adapter_->resets, 1u);
  // The command answers at last: it completes, and its ladder ends.
  ASSERT_TRUE(adapter_->complete(p));
  seconds(30);
  EXPECT_EQ(done.count, 1u);
  EXPECT_FALSE(logged_since(mark, "RE-RESET DEVICE"));
  EXPECT_TRUE(timeout_list().empty());
}

// A command that answers after its abort was sent is completed once, and
// nothing more happens to it.
TEST_F(EngineTest, ACommandThatAnswersAfterItsAbortIsCompletedOnce) {
  adapter_->add_drive(5, PAL_DEVICE_SAS);
  hold_time();
  Completions done;
  physical_request* p = request(5, 0, 8, true, &done);
  p->retry_count = 2;
  ASSERT_EQ(send(p), QDR_SENT);
  uint64_t mark = log_mark();
  seconds(20);
  ASSERT_TRUE(logged_since(mark, "ABORT SUCCEEDED"));
  ASSERT_TRUE(adapter_->complete(p));
  seconds(40);
  EXPECT_EQ(done.count, 1u);
  EXPECT_EQ(done.failed, 0u);
  EXPECT_FALSE(logged_since(mark, "RESET DEVICE"));
  EXPECT_EQ(pdd[5].outstanding, 0u);
  EXPECT_TRUE(timeout_list().empty());
  EXPECT_FALSE(adapter_->complete(p));  // nothing of it is left at the adapter
}

// A device that cannot be reset stops the firmware.
TEST_F(EngineTest, AFailedDeviceResetLocksUp) {
  adapter_->add_drive(5, PAL_DEVICE_SAS);
  adapter_->reset_fails = true;
  hold_time();
  physical_request* p = request(5, 0, 8);
  p->retry_count = 2;
  ASSERT_EQ(send(p), QDR_SENT);
  seconds(23);
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_EQ(current_lockup_code, LU_SMGR_RESET_TARGET_ERROR);
  EXPECT_TRUE(klog_has("D005 p0 cmds=1: reset failed, locking up"));
  EXPECT_TRUE(klog_has("file=tasks/heartbeat, line=608"));
}

// A request to a device of type 7 whose reset retry is pending waits: its
// expiry moves on one second at every heartbeat while the bit stays set.
TEST_F(EngineTest, ATimeoutOnADeviceAwaitingAResetRetryIsPostponed) {
  adapter_->add_drive(7, PAL_DEVICE_SAS);
  PALMGR.PALDeviceInfo[7].PALDeviceType = 7;
  hold_time();
  physical_request* p = request(7, 0, 8);
  p->retry_count = 2;
  ASSERT_EQ(send(p), QDR_SENT);
  u32 expiry = p->timeout_value;
  {
    OS_global_lock_guard g;
    PALMGR.PALDeviceInfo[7].DevState = 0x02;
  }
  uint64_t mark = log_mark();
  seconds(25);
  EXPECT_EQ(p->timeout_value, one_sec_tick + 1);  // due since expiry, moved on each time
  EXPECT_GT(one_sec_tick, expiry);
  EXPECT_FALSE(logged_since(mark, "Timeout PR="));
  {
    OS_global_lock_guard g;
    PALMGR.PALDeviceInfo[7].DevState = 0;
  }
  seconds(1);
  EXPECT_TRUE(logged_since(mark, "DevType=7 DevState=0x0 Op=0x28 LBA=0x0 cmds=1 retry=2 reset=0: ABORT COMMAND"));
  adapter_->complete(p);
}

// Every 60 heartbeats each present drive gets a minute of service time.
TEST_F(EngineTest, PresentDrivesCountServiceMinutes) {
  adapter_->add_drive(2);
  hold_time();
  u32 before = mp_get(2, MP_SERVICE_MINUTES, 0);
  u32 absent = mp_get(3, MP_SERVICE_MINUTES, 0);
  seconds(120);
  EXPECT_EQ(mp_get(2, MP_SERVICE_MINUTES, 0) - before, 2u);
  EXPECT_EQ(mp_get(3, MP_SERVICE_MINUTES, 0), absent);
}

// After an adapter's bus reset the heartbeat counts the delay down; an
// adapter that is ready with nothing held starts recovery, one still busy is
// reset again (at most three times), then reported failed every 60 seconds
// and its information dumped once.
TEST_F(EngineTest, TheHeartbeatWatchesABusReset) {
  hold_time();
  {
    OS_global_lock_guard g;
    bus_reset_occurred = 1;
    bus_reset_delay_counter[0] = 2;
  }
  seconds(2);
  EXPECT_EQ(bus_reset_occurred, 0);  // recovery started and found nothing to do

  uint64_t mark = log_mark();
  {
    OS_global_lock_guard g;
    PALRoot[0].state = 2;  // the adapter still handles the reset
    bus_reset_occurred = 1;
    bus_reset_delay_counter[0] = 1;
  }
  seconds(1);
  EXPECT_TRUE(logged_since(mark, "WARNING: Adapter 0 bus reset not completed yet, cmds=0"));
  EXPECT_TRUE(logged_since(mark, "WARNING: Adapter 0 bus reset on retry threshold not exceeded"));
  EXPECT_EQ(bus_reset_retry_counter, 1);
  EXPECT_EQ(bus_reset_delay_counter[0], 8);  // the ports were reset again
  seconds(8 * 2);
  EXPECT_EQ(bus_reset_retry_counter, 3);
  EXPECT_EQ(count_since(mark, "bus reset on retry threshold not exceeded"), 3u);
  seconds(8);
  EXPECT_TRUE(logged_since(mark, "WARNING: Adapter 0 bus reset failed, cmds=0"));
  EXPECT_EQ(bus_reset_delay_counter[0], 60);
  EXPECT_EQ(dbg_dump_done, 1);
  seconds(60);
  EXPECT_EQ(count_since(mark, "bus reset failed"), 2u);
  PALRoot[0].state = 0;
}

// A reset that never completed is tried again once its 8 seconds are over,
// twice at most; then the device is given up.
TEST_F(EngineTest, AResetThatNeverCompletesIsRetriedThenGivenUp) {
  adapter_->add_drive(4);
  hold_time();
  // A heartbeat already due when time was held must have counted its second
  // before the freeze's start is taken from the count.
  seconds(1);
  PALDeviceInfo_t& d = PALMGR.PALDeviceInfo[4];
  {
    OS_global_lock_guard g;
    d.DevState = 0x02;
    d.FreezeStart = one_sec_tick;
    PALMGR.timer_flags |= PAL_TIMER_FREEZE_RUNNING;
  }
  adapter_->reset_completes = false;
  seconds(8);
  EXPECT_EQ(adapter_->resets, 0u);
  seconds(1);
  EXPECT_EQ(adapter_->resets, 1u);
  EXPECT_EQ(d.ResetRetryCount, 1);
  seconds(9);
  EXPECT_EQ(adapter_->resets, 2u);
  seconds(9);
  EXPECT_EQ(adapter_->resets, 2u);
  // Given up: the drive-adapter layer's reset-failed event fails the drive.
  EXPECT_TRUE(eventually([] { return drive_params[4].init_failure_reason == 56; }));
  seconds(1);
  EXPECT_EQ(PALMGR.timer_flags & PAL_TIMER_FREEZE_RUNNING, 0u);  // nothing left waiting
}

}  // namespace
