// The error-handler entries: abort, device reset and bus reset, called as
// the midlayer's error handler calls them, with firmware time moved forward
// by the test.
#include "scan_fixture.h"

namespace {

using scantest::controller_lun;
using scantest::Lun;
using scantest::ScanTest;
using scantest::Seen;
using scantest::volume_lun;

std::atomic<int> g_done_calls{0};
void count_done(scsi_cmnd*) { ++g_done_calls; }

class ErrorHandler : public ScanTest {
 protected:
  // Volume 1 as a midlayer device, and firmware time standing still unless
  // the test moves it.
  void SetUp() override {
    start();
    add_volume(1);
    ASSERT_EQ(update(), 0);
    sdev_ = scsi_device_lookup(shost(), 0, 0, 1);
    ASSERT_NE(sdev_, nullptr);
    kernel().clock().set_scale(1e-6);
    fw_.clear_seen();
    g_done_calls = 0;
  }
  void TearDown() override {
    if (sdev_) scsi_device_put(sdev_);
    kernel().clock().set_scale(zkplat::Clock::kJump);
    ScanTest::TearDown();
  }
  // A VERIFY (no data) that the firmware holds until the test lets it go.
  void queue_held() {
    fw_.hold = [](const Seen& s) { return !s.internal && s.cdb[0] == 0x2F; };
    cmd_.device = sdev_;
    cmd_.cmnd[0] = 0x2F;
    cmd_.cmd_len = 10;
    cmd_.sc_data_direction = DMA_NONE;
    ASSERT_EQ(zknrd_scsi_queue_command(&cmd_, count_done), 0);
    ASSERT_EQ(fw_.held_count(), 1u);
  }
  // Runs body on a thread of its own, moving firmware time to the end of
  // each of that thread's sleeps until it returns; `each` runs while the
  // thread sleeps (time stands still then: what it changes is there when
  // the thread wakes). The ticks that passed (-1, and the thread left to
  // itself, when it neither returned nor slept within 10 s of real time, or
  // ran past `max_ticks`).
  long run_sleeping(const std::function<void()>& body, const std::function<void()>& each = {},
                    long max_ticks = 60000) {
    struct State {
      std::atomic<task_struct*> me{nullptr};
      std::atomic<bool> done{false};
    };
    auto st = std::make_shared<State>();
    std::thread t([st, body] {
      st->me = &zkplat::Threads::self().ts;
      body();
      st->done = true;
    });
    while (!st->me) std::this_thread::yield();
    long ticks = zktest::run_sleeper(kernel(), st->me, [&] {
      if (each && !st->done && kernel().clock().due_ns(st->me) >= 0) each();
      return st->done.load();
    }, max_ticks);
    if (ticks < 0) {
      ADD_FAILURE() << "the thread did not end";
      t.detach();
    } else {
      t.join();
    }
    return ticks;
  }
  // Runs an entry as the midlayer's error handler does; `before` runs once
  // the entry has written `mark` (when given).
  int run_entry(int (*entry)(scsi_cmnd*), const char* mark = nullptr, const std::function<void()>& before = {}) {
    auto rc = std::make_shared<int>(0);
    bool fired = false;
    ticks_ = run_sleeping([this, entry, rc] { *rc = entry(&cmd_); }, [&] {
      if (mark && !fired && klog_has(mark)) {
        fired = true;
        if (before) before();
      }
    });
    return *rc;
  }
  // Firmware ticks between two commands the double saw.
  static long gap(const Seen& a, const Seen& b) { return static_cast<long>(b.at - a.at); }
  std::vector<Seen> probes() {
    std::vector<Seen> out;
    for (const auto& s : fw_.seen())
      if (s.internal && s.type == 0 && s.cdb[0] == 0 && s.lun == Lun{}) out.push_back(s);
    return out;
  }
  // The readiness probes come after the back-off of the recovery wait: 1,
  // 2, 4, 8, 16, then 32 seconds before each, counted from `from` (the
  // reset message).
  void expect_backoff(const Seen& from, const std::vector<Seen>& p) {
    const Seen* prev = &from;
    long delay = 1;
    for (size_t k = 0; k < p.size(); ++k) {
      long g = gap(*prev, p[k]);
      EXPECT_GE(g, delay * 100) << "before probe " << k;
      EXPECT_LT(g, delay * 100 + 10) << "before probe " << k;
      if (delay <= 29) delay *= 2;
      prev = &p[k];
    }
  }
  size_t messages() { return fw_.count([](const Seen& s) { return s.type == CISS_TYPE_MESSAGE; }); }
  size_t readiness_probes() { return probes().size(); }

  scsi_device* sdev_ = nullptr;
  scsi_cmnd cmd_{};
  long ticks_ = 0;  // of the last run_entry
};

TEST_F(ErrorHandler, AbortOfACommandAlreadyReturnedFails) {
  queue_held();
  fw_.release_held();
  EXPECT_EQ(g_done_calls, 1);
  EXPECT_EQ(zknrd_eh_abort_handler(&cmd_), FAILED);
  EXPECT_TRUE(klog_has("zknrd_eh_abort_handler: Abort request on C0:B0:T0:L1 FAILED. (Abort not needed,Command "
                       "already returned)"));
  EXPECT_EQ(messages(), 0u);
}

TEST_F(ErrorHandler, AbortOfACommandThatCompletesWhileItWaitsFails) {
  queue_held();
  int rc = run_entry(zknrd_eh_abort_handler, "Delaying request up to 30 seconds.", [&] { fw_.release_held(); });
  EXPECT_EQ(rc, FAILED);
  EXPECT_TRUE(klog_has("zknrd_eh_abort_handler: Abort on C0:B0:T0:L1. Command completed before abort was sent."));
  EXPECT_EQ(messages(), 0u);
  EXPECT_EQ(g_done_calls, 1);
}

// A command still in flight after 30 seconds: one reset message to its
// LUN, then readiness probes of the controller until one succeeds; the
// reset makes the firmware return the command.
TEST_F(ErrorHandler, AbortOfAStuckCommandResetsItsLun) {
  queue_held();
  fw_.tur_failures = 2;
  fw_.on_message = [&](const Seen&) { fw_.release_held(CMD_ABORTED); };
  EXPECT_EQ(run_entry(zknrd_eh_abort_handler), SUCCESS);
  auto seen = fw_.seen();
  std::vector<Seen> msgs;
  for (const auto& s : seen)
    if (s.type == CISS_TYPE_MESSAGE) msgs.push_back(s);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].lun, volume_lun(1));
  EXPECT_EQ(std::vector<u8>(msgs[0].cdb.begin(), msgs[0].cdb.begin() + 8), (std::vector<u8>{1, 4, 0, 0, 0, 0, 0, 0}));
  // Thirty looks a second apart before the reset, then the back-off.
  EXPECT_GE(gap(seen[0], msgs[0]), 3000);
  EXPECT_LT(gap(seen[0], msgs[0]), 3100);
  EXPECT_EQ(readiness_probes(), 3u);
  expect_backoff(msgs[0], probes());
  EXPECT_TRUE(in_order({"Command has not completed after delay of 30 seconds. Sending Reset.",
                        "Wait for device to recover.", "zknrd: Device has been successfully reset.",
                        "zknrd_eh_abort_handler: Abort on C0:B0:T0:L1. ABORT COMPLETE."}));
  EXPECT_EQ(g_done_calls, 1);
  EXPECT_EQ(cmd_.result, DID_ABORT << 16);
}

// After the reset and the controller's readiness, the aborted command is
// looked for once a second, three times: returned by the second or third
// look the abort succeeds, and says after how long; still there at the
// third it fails.
TEST_F(ErrorHandler, AbortWaitsThreeSecondsForTheAbortedCommandAfterTheReset) {
  struct Case {
    long returned_after;  // ticks after readiness (-1 never): the firmware returns it then
    int rc;
    const char* line;
  };
  const Case cases[] = {
      {100, SUCCESS, "Abort on C0:B0:T0:L1. Aborted command completed after 2 seconds."},
      {200, SUCCESS, "Abort on C0:B0:T0:L1. Aborted command completed after 3 seconds."},
      {-1, FAILED, "Abort on C0:B0:T0:L1. FAILED. Aborted command has not completed after 3 seconds."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    queue_held();
    uint64_t ready_at = 0;
    auto rc = std::make_shared<int>(0);
    run_sleeping([this, rc] { *rc = zknrd_eh_abort_handler(&cmd_); }, [&] {
      uint64_t now = kernel().clock().jiffies();
      if (!ready_at && klog_has("WAITING for aborted command to complete.")) ready_at = now;
      if (ready_at && c.returned_after >= 0 && static_cast<long>(now - ready_at) >= c.returned_after)
        fw_.release_held(CMD_ABORTED);
    });
    EXPECT_EQ(*rc, c.rc);
    EXPECT_TRUE(klog_has(c.line));
    if (c.returned_after < 0) {
      auto p = probes();
      ASSERT_FALSE(p.empty());
      EXPECT_GE(static_cast<long>(kernel().clock().jiffies() - p.back().at), 300);
      fw_.release_held(CMD_ABORTED);
    }
    EXPECT_EQ(g_done_calls, 1);
    fw_.clear_seen();
    g_done_calls = 0;
    log_from_ = kernel().klog().next_seq();
  }
}

TEST_F(ErrorHandler, AbortWhoseResetIsRefusedFails) {
  queue_held();
  fw_.message_status = CMD_INVALID;
  EXPECT_EQ(run_entry(zknrd_eh_abort_handler), FAILED);
  EXPECT_TRUE(klog_has("zknrd_eh_abort_handler: Abort on C0:B0:T0:L1. Request FAILED."));
  EXPECT_EQ(messages(), 1u);
  EXPECT_EQ(readiness_probes(), 0u);
  fw_.release_held();
}

TEST_F(ErrorHandler, AbortWithoutABoundDeviceFails) {
  queue_held();
  scsi_device unbound = *sdev_;
  unbound.hostdata = nullptr;
  scsi_cmnd other = cmd_;
  other.device = &unbound;
  EXPECT_EQ(zknrd_eh_abort_handler(&other), FAILED);
  EXPECT_TRUE(klog_has("zknrd_eh_abort_handler: Device pointer is null."));
  EXPECT_EQ(zknrd_eh_abort_handler(nullptr), FAILED);
  EXPECT_TRUE(klog_has("zknrd_eh_abort_handler: Scsi command pointer is null."));
  fw_.release_held();
}

TEST_F(ErrorHandler, DeviceResetSendsNothing) {
  cmd_.device = sdev_;
  EXPECT_EQ(zknrd_eh_device_reset_handler(&cmd_), SUCCESS);
  EXPECT_TRUE(fw_.seen().empty());
}

// A bus reset sends reset message 2 to the device's LUN and waits for the
// controller whatever the message's fate; it succeeds only when both do.
TEST_F(ErrorHandler, BusReset) {
  cmd_.device = sdev_;
  struct Case {
    const char* what;
    u16 message_status;
    int tur_failures;
    int rc;
    size_t probes;
  };
  const Case cases[] = {
      {"reset and ready", CMD_SUCCESS, 1, SUCCESS, 2},
      {"reset refused", CMD_INVALID, 0, -1, 1},
      {"never ready", CMD_SUCCESS, -1, -1, 20},
  };
  for (const Case& c : cases) {
    fw_.clear_seen();
    fw_.message_status = c.message_status;
    fw_.tur_failures = c.tur_failures;
    EXPECT_EQ(run_entry(zknrd_eh_bus_reset_handler), c.rc) << c.what;
    auto seen = fw_.seen();
    ASSERT_FALSE(seen.empty()) << c.what;
    EXPECT_EQ(seen[0].type, CISS_TYPE_MESSAGE) << c.what;
    EXPECT_EQ(seen[0].lun, volume_lun(1)) << c.what;
    EXPECT_EQ(std::vector<u8>(seen[0].cdb.begin(), seen[0].cdb.begin() + 8),
              (std::vector<u8>{1, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}))
        << c.what;
    EXPECT_EQ(readiness_probes(), c.probes) << c.what;
    expect_backoff(seen[0], probes());
  }
  EXPECT_EQ(klog_count("zknrd: Device failed to become ready."), 1u);
  EXPECT_GE(ticks_, 51100);  // the longest wait: 511 seconds of back-off

  scsi_cmnd none{};
  EXPECT_EQ(zknrd_eh_bus_reset_handler(&none), -1);
}

// A controller that never answers: the reset message and every readiness
// probe are given up after their bound (30 and 10 seconds), the entry
// fails, and what the firmware returns later is freed as it comes back,
// the command itself through its own completion.
TEST_F(ErrorHandler, EntriesGiveUpOnAControllerThatNeverAnswers) {
  struct Case {
    const char* what;
    int (*entry)(scsi_cmnd*);
    int rc;
    const char* line;
    size_t probes;
    long least_ticks;  // the looks before the reset, the message's bound, the back-off and the probes' bounds
  };
  const Case cases[] = {
      {"abort", zknrd_eh_abort_handler, FAILED, "zknrd_eh_abort_handler: Abort on C0:B0:T0:L1. Request FAILED.", 0,
       3000 + 3000},
      {"bus reset", zknrd_eh_bus_reset_handler, -1, "zknrd: Device failed to become ready.", 20,
       3000 + 51100 + 20 * 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue_held();
    fw_.hold = [](const Seen& s) { return !s.internal || s.type == CISS_TYPE_MESSAGE || s.cdb[0] == 0; };
    auto rc = std::make_shared<int>(0);
    long ticks = run_sleeping([this, rc, &c] { *rc = c.entry(&cmd_); }, {}, 100000);
    EXPECT_EQ(*rc, c.rc);
    EXPECT_GE(ticks, c.least_ticks);
    EXPECT_TRUE(klog_has(c.line));
    EXPECT_TRUE(klog_has("not returned after 30 seconds; left to the controller"));
    EXPECT_EQ(klog_count("internal command 0x00 not returned after 10 seconds"), c.probes);
    EXPECT_EQ(messages(), 1u);
    EXPECT_EQ(readiness_probes(), c.probes);
    // Everything held comes back now: the command (once) and the blocks
    // the entry gave up on.
    EXPECT_EQ(fw_.held_count(), 2 + c.probes);
    fw_.release_held(CMD_ABORTED);
    EXPECT_EQ(g_done_calls, 1);
    EXPECT_EQ(cmd_.result, DID_ABORT << 16);
    EXPECT_EQ(atomic_read(&hba()->commands_outstanding), 0);
    fw_.hold = nullptr;
    fw_.clear_seen();
    g_done_calls = 0;
    log_from_ = kernel().klog().next_seq();
  }
}

// The midlayer's error handler on a command that does not complete in its
// time: the abort resets the LUN, the firmware returns the command aborted,
// the device answers TEST UNIT READY and nothing more is needed.
TEST_F(ErrorHandler, TheMidlayerRecoversATimedOutCommandThroughTheAbort) {
  fw_.hold = [](const Seen& s) { return !s.internal && s.cdb[0] == 0x2F; };
  fw_.on_message = [&](const Seen&) { fw_.release_held(CMD_ABORTED); };
  auto r = std::make_shared<zkplat::ScsiResult>();
  ASSERT_GE(run_sleeping([this, r] {
    *r = kernel().scsi().execute(shost(), 0, 0, 1, {0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_NONE, {}, 0, 0, 5000);
  }), 0);
  EXPECT_TRUE(r->timed_out);
  ASSERT_EQ(r->eh.size(), 1u);
  EXPECT_EQ(r->eh[0], (std::pair<std::string, int>{"abort", SUCCESS}));
  EXPECT_TRUE(r->completed);
  EXPECT_EQ(host_byte(r->result), DID_ABORT);
  EXPECT_FALSE(r->offline);
  // The midlayer's own readiness check of the device.
  EXPECT_EQ(fw_.count([](const Seen& s) { return !s.internal && s.cdb[0] == 0 && s.lun == volume_lun(1); }), 1u);
}

// When the abort cannot help (the firmware refuses the reset), the midlayer
// goes on to the device reset; the command stays with the driver until the
// firmware returns it later.
TEST_F(ErrorHandler, TheMidlayerEscalatesWhenTheAbortFails) {
  fw_.hold = [](const Seen& s) { return !s.internal && s.cdb[0] == 0x2F; };
  fw_.message_status = CMD_INVALID;
  auto r = std::make_shared<zkplat::ScsiResult>();
  ASSERT_GE(run_sleeping([this, r] {
    *r = kernel().scsi().execute(shost(), 0, 0, 1, {0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_NONE, {}, 0, 0, 5000);
  }), 0);
  ASSERT_EQ(r->eh.size(), 2u);
  EXPECT_EQ(r->eh[0], (std::pair<std::string, int>{"abort", FAILED}));
  EXPECT_EQ(r->eh[1], (std::pair<std::string, int>{"device reset", SUCCESS}));
  EXPECT_FALSE(r->completed);
  EXPECT_EQ(host_byte(r->result), DID_TIME_OUT);
  // The late return of the command reaches a command the midlayer kept.
  fw_.release_held(CMD_ABORTED);
  EXPECT_EQ(atomic_read(&hba()->commands_outstanding), 0);
}

}  // namespace
