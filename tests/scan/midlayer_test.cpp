// The midlayer's device side and error handler against a small test driver:
// device references, the walk over a host's devices, the transport class's
// target query, and the escalation of a command that does not complete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/scsi.h"
#include "zkplat/kernel.h"

namespace {

struct Driver {
  std::mutex mu;
  std::vector<scsi_cmnd*> held;       // commands it keeps
  std::vector<std::string> calls;     // error-handler entries called
  int eh_result[4] = {FAILED, FAILED, FAILED, FAILED};
  bool busy = false;                  // every command is answered host busy
  uint64_t first_eh_at = 0;           // jiffies of the first error-handler call
  int tur_ready_after = 0;            // TEST UNIT READY fails until this many error-handler calls were made
  int queued = 0;
  int destroyed = 0;
};
Driver* g = nullptr;

void respond(scsi_cmnd* cmd, void (*done)(scsi_cmnd*), int result) {
  cmd->result = result;
  done(cmd);
}

int queuecommand(scsi_cmnd* cmd, void (*done)(scsi_cmnd*)) {
  std::unique_lock lk(g->mu);
  if (g->busy) return SCSI_MLQUEUE_HOST_BUSY;
  ++g->queued;
  cmd->scsi_done = done;
  if (cmd->cmnd[0] == 0x12) {
    lk.unlock();
    uint8_t inq[36] = {0x00, 0, 5, 2, 31};
    memcpy(inq + 8, "ZK      ", 8);
    memcpy(inq + 16, "Test Disk       ", 16);
    memcpy(inq + 32, "1.00", 4);
    memcpy(cmd->request_buffer, inq, 36);
    respond(cmd, done, 0);
  } else if (cmd->cmnd[0] == 0x00) {
    bool ready = static_cast<int>(g->calls.size()) >= g->tur_ready_after;
    lk.unlock();
    respond(cmd, done, ready ? 0 : 2);
  } else {
    g->held.push_back(cmd);  // never completed by itself
  }
  return 0;
}

int eh(int which, const char* name, scsi_cmnd*) {
  std::lock_guard lk(g->mu);
  if (g->calls.empty()) g->first_eh_at = zkplat::Kernel::get().clock().jiffies();
  g->calls.push_back(name);
  return g->eh_result[which];
}
int eh_abort(scsi_cmnd* c) { return eh(0, "abort", c); }
int eh_device(scsi_cmnd* c) { return eh(1, "device reset", c); }
int eh_bus(scsi_cmnd* c) { return eh(2, "bus reset", c); }
int eh_host(scsi_cmnd* c) { return eh(3, "host reset", c); }
void slave_destroy(scsi_device*) { ++g->destroyed; }

int target_address(scsi_target* t, u64* addr) {
  if (t->id > 3) return -22;
  *addr = 0x5000000000000000ull | t->id;
  return SUCCESS;
}
sas_function_template sas_fns = {nullptr, nullptr, nullptr, nullptr, nullptr, target_address};

scsi_host_template tmpl = [] {
  scsi_host_template t{};
  t.name = "test";
  t.queuecommand = queuecommand;
  t.eh_abort_handler = eh_abort;
  t.eh_device_reset_handler = eh_device;
  t.eh_bus_reset_handler = eh_bus;
  t.slave_destroy = slave_destroy;
  t.this_id = -1;
  return t;
}();

class Midlayer : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &driver_;
    shost_ = scsi_host_alloc(&tmpl, sizeof(void*));
    ASSERT_NE(shost_, nullptr);
    shost_->transportt = sas_attach_transport(&sas_fns);
    ASSERT_EQ(scsi_add_host(shost_, nullptr), 0);
  }
  void TearDown() override {
    scsi_remove_host(shost_);
    sas_release_transport(shost_->transportt);
    scsi_host_put(shost_);
    g = nullptr;
  }
  zkplat::ScsiResult verify(unsigned id, unsigned timeout_ms = 2000) {
    return k_.scsi().execute(shost_, 0, id, 0, {0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DMA_NONE, {}, 0, 0, timeout_ms);
  }
  zkplat::ScsiResult inquiry(unsigned id) {
    return k_.scsi().execute(shost_, 0, id, 0, {0x12, 0, 0, 0, 36, 0}, DMA_FROM_DEVICE, {}, 36);
  }

  // The driver completes the one command it kept, after its caller gave up.
  void complete_the_kept_command() {
    scsi_cmnd* late;
    {
      std::lock_guard lk(driver_.mu);
      ASSERT_EQ(driver_.held.size(), 1u);
      late = driver_.held[0];
    }
    respond(late, late->scsi_done, 0);
  }

  zkplat::Kernel k_{[] {
    zkplat::KernelConfig c;
    c.scale = zkplat::Clock::kJump;
    return c;
  }()};
  Driver driver_;
  Scsi_Host* shost_ = nullptr;
};

TEST_F(Midlayer, ARemovedDeviceLivesWhileReferenced) {
  ASSERT_EQ(scsi_add_device(shost_, 0, 1, 0), 0);
  ASSERT_EQ(scsi_add_device(shost_, 0, 2, 0), 0);
  ASSERT_EQ(scsi_add_device(shost_, 0, 7, 0), 0);
  scsi_device* d = scsi_device_lookup(shost_, 0, 1, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, TYPE_DISK);
  EXPECT_EQ(k_.scsi().target_sas_address(d), 0x5000000000000001ull);
  scsi_device* far = scsi_device_lookup(shost_, 0, 7, 0);
  EXPECT_FALSE(k_.scsi().target_sas_address(far).has_value());  // the driver had none
  scsi_device_put(far);

  scsi_remove_device(d);
  EXPECT_EQ(driver_.destroyed, 1);
  EXPECT_EQ(scsi_device_lookup(shost_, 0, 1, 0), nullptr);
  EXPECT_EQ(d->id, 1u);  // still readable through the reference
  scsi_remove_device(d);  // a second removal does nothing
  EXPECT_EQ(driver_.destroyed, 1);
  scsi_device_put(d);

  std::vector<unsigned> ids;
  scsi_device* it;
  shost_for_each_device(it, shost_) ids.push_back(it->id);
  EXPECT_EQ(ids, (std::vector<unsigned>{2, 7}));
}

// A device the host side made itself is listed, found and, once removed,
// freed by the midlayer like one of its own.
TEST_F(Midlayer, ADeviceMadeByTheHostSideIsTakenOver) {
  auto* starget = new scsi_target{};
  starget->dev.parent = &shost_->shost_gendev;
  starget->id = 4;
  auto* sdev = new scsi_device{};
  sdev->host = shost_;
  sdev->starget = starget;
  sdev->id = 4;
  k_.scsi().add_device(sdev);
  scsi_device* found = scsi_device_lookup(shost_, 0, 4, 0);
  EXPECT_EQ(found, sdev);
  scsi_device_put(found);
  EXPECT_EQ(k_.scsi().device_list(shost_).size(), 1u);
  scsi_remove_device(sdev);
  EXPECT_EQ(driver_.destroyed, 1);
  EXPECT_TRUE(k_.scsi().device_list(shost_).empty());
}

// The error handler goes from abort to device reset to bus reset until an
// entry succeeds and the device then answers TEST UNIT READY.
TEST_F(Midlayer, ATimedOutCommandEscalates) {
  ASSERT_EQ(scsi_add_device(shost_, 0, 1, 0), 0);
  driver_.eh_result[1] = SUCCESS;  // the device reset "works", yet the device is not ready
  driver_.eh_result[2] = SUCCESS;
  driver_.tur_ready_after = 3;
  auto r = verify(1);
  EXPECT_TRUE(r.timed_out);
  using Step = std::pair<std::string, int>;
  EXPECT_EQ(r.eh, (std::vector<Step>{{"abort", FAILED}, {"device reset", SUCCESS}, {"bus reset", SUCCESS}}));
  EXPECT_FALSE(r.offline);
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(host_byte(r.result), DID_TIME_OUT);

  // The driver completes the command it kept, late: harmless.
  complete_the_kept_command();
}

// A queue of six, four at a time, whose device keeps the third: the others
// come back at once with their data, the kept one comes back at its
// time-out once the error handler has run, and the driver's completion of
// it after the queue is gone touches nothing of the queue.
TEST_F(Midlayer, AQueuedCommandThatTimesOutIsRecoveredWhileTheOthersComeBack) {
  ASSERT_EQ(scsi_add_device(shost_, 0, 1, 0), 0);
  constexpr size_t kKept = 2;
  std::vector<zkplat::ScsiResult> results(6);
  std::vector<int> seen(6, 0);
  k_.scsi().run_queue(
      shost_, 0, 1, 0, 4, 6,
      [](size_t i) {
        zkplat::ScsiMidlayer::QueuedCommand q;
        if (i == kKept) {
          q.cdb = {0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // VERIFY: kept by the driver
        } else {
          q.cdb = {0x12, 0, 0, 0, 36, 0};
          q.dir = DMA_FROM_DEVICE;
          q.in_len = 36;
        }
        return q;
      },
      [&](size_t i, zkplat::ScsiResult&& r) {
        ++seen[i];
        results[i] = std::move(r);
      },
      2000);
  EXPECT_EQ(seen, std::vector<int>(6, 1));
  for (size_t i = 0; i < results.size(); ++i) {
    if (i == kKept) continue;
    EXPECT_TRUE(results[i].completed) << i;
    EXPECT_EQ(results[i].result, 0) << i;
    ASSERT_EQ(results[i].data.size(), 36u) << i;
    EXPECT_EQ(std::string(results[i].data.begin() + 16, results[i].data.begin() + 25), "Test Disk") << i;
  }
  const zkplat::ScsiResult& kept = results[kKept];
  EXPECT_TRUE(kept.timed_out);
  EXPECT_FALSE(kept.completed);
  EXPECT_EQ(host_byte(kept.result), DID_TIME_OUT);
  EXPECT_EQ(kept.eh, (std::vector<std::pair<std::string, int>>{{"abort", FAILED}, {"device reset", FAILED},
                                                                 {"bus reset", FAILED}}));
  EXPECT_TRUE(kept.offline);
  complete_the_kept_command();
}

// Two kept commands time out at the same tick; the abort of the first
// returns both. The second, completed by then, comes back with its result
// and no recovery of its own.
TEST_F(Midlayer, ACommandCompletedByAnotherCommandsRecoveryIsNotRecoveredAgain) {
  ASSERT_EQ(scsi_add_device(shost_, 0, 1, 0), 0);
  tmpl.eh_abort_handler = [](scsi_cmnd* c) {
    std::vector<scsi_cmnd*> held;
    {
      std::lock_guard lk(g->mu);
      held.swap(g->held);
    }
    for (scsi_cmnd* h : held) respond(h, h->scsi_done, 0);
    eh(0, "abort", c);
    return SUCCESS;
  };
  std::vector<zkplat::ScsiResult> results(2);
  k_.scsi().run_queue(
      shost_, 0, 1, 0, 2, 2,
      [](size_t) {
        zkplat::ScsiMidlayer::QueuedCommand q;
        q.cdb = {0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return q;
      },
      [&](size_t i, zkplat::ScsiResult&& r) { results[i] = std::move(r); }, 2000);
  tmpl.eh_abort_handler = eh_abort;
  EXPECT_TRUE(results[0].timed_out);
  EXPECT_EQ(results[0].eh, (std::vector<std::pair<std::string, int>>{{"abort", SUCCESS}}));
  EXPECT_TRUE(results[0].completed);
  EXPECT_FALSE(results[1].timed_out);
  EXPECT_TRUE(results[1].eh.empty());
  EXPECT_TRUE(results[1].completed);
  EXPECT_EQ(results[1].result, 0);
  EXPECT_EQ(driver_.calls, std::vector<std::string>{"abort"});
}

// An abort that succeeds after the driver completed the command ends the
// recovery with the driver's result.
TEST_F(Midlayer, AnAbortThatReturnsTheCommandEndsRecovery) {
  ASSERT_EQ(scsi_add_device(shost_, 0, 1, 0), 0);
  driver_.eh_result[0] = SUCCESS;
  tmpl.eh_abort_handler = [](scsi_cmnd* c) {
    {
      std::lock_guard lk(g->mu);
      g->held.clear();
    }
    respond(c, c->scsi_done, DID_ABORT << 16);
    return eh(0, "abort", c);
  };
  auto r = verify(1);
  tmpl.eh_abort_handler = eh_abort;
  EXPECT_EQ(r.eh, (std::vector<std::pair<std::string, int>>{{"abort", SUCCESS}}));
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(host_byte(r.result), DID_ABORT);
}

// When nothing brings the device back it goes offline, and later commands
// are not sent.
TEST_F(Midlayer, UnrecoveredDevicesGoOffline) {
  ASSERT_EQ(scsi_add_device(shost_, 0, 1, 0), 0);
  auto r = verify(1);
  EXPECT_EQ(r.eh.size(), 3u);
  EXPECT_TRUE(r.offline);
  int queued = driver_.queued;
  auto again = verify(1);
  EXPECT_TRUE(again.offline);
  EXPECT_FALSE(again.completed);
  EXPECT_EQ(host_byte(again.result), DID_NO_CONNECT);
  EXPECT_EQ(driver_.queued, queued);
  auto list = k_.scsi().device_list(shost_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].offline);
}

// The ladder ends at the first entry that succeeds with the device ready
// again, the host reset last when the host has one; a device that none
// brings back is offline, fails its commands unsent, and works again once
// its state is set running.
TEST_F(Midlayer, TheLadderEndsAtTheFirstEntryThatBringsTheDeviceBack) {
  using Steps = std::vector<std::pair<std::string, int>>;
  struct Case {
    const char* what;
    bool host_reset;          // the host has a host reset entry
    int results[4];           // what each entry returns
    int ready_after;          // TEST UNIT READY fails until this many entries were called
    Steps eh;
    bool offline;
  };
  const Case cases[] = {
      {"the device reset", false, {FAILED, SUCCESS, FAILED, FAILED}, 2, {{"abort", FAILED}, {"device reset", SUCCESS}},
       false},
      {"the host reset", true, {FAILED, FAILED, FAILED, SUCCESS}, 0,
       {{"abort", FAILED}, {"device reset", FAILED}, {"bus reset", FAILED}, {"host reset", SUCCESS}}, false},
      {"a host reset that fails", true, {FAILED, SUCCESS, SUCCESS, FAILED}, 9,
       {{"abort", FAILED}, {"device reset", SUCCESS}, {"bus reset", SUCCESS}, {"host reset", FAILED}}, true},
  };
  unsigned id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(scsi_add_device(shost_, 0, id, 0), 0);
    tmpl.eh_host_reset_handler = c.host_reset ? eh_host : nullptr;
    std::copy(std::begin(c.results), std::end(c.results), std::begin(driver_.eh_result));
    driver_.tur_ready_after = c.ready_after;
    driver_.calls.clear();
    auto r = verify(id);
    tmpl.eh_host_reset_handler = nullptr;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.eh, c.eh);
    EXPECT_EQ(r.offline, c.offline);
    EXPECT_TRUE(r.kept);
    EXPECT_EQ(host_byte(r.result), DID_TIME_OUT);
    complete_the_kept_command();
    {
      std::lock_guard lk(driver_.mu);
      driver_.held.clear();
    }
    scsi_device* sdev = scsi_device_lookup(shost_, 0, id, 0);
    ASSERT_NE(sdev, nullptr);
    EXPECT_EQ(k_.scsi().device_attribute(sdev, "state"), c.offline ? "offline\n" : "running\n");
    if (c.offline) {
      EXPECT_EQ(host_byte(inquiry(id).result), DID_NO_CONNECT);
      EXPECT_EQ(k_.scsi().store_device_attribute(sdev, "state", "running\n"), 8);
    }
    // A later command to the device works.
    auto later = inquiry(id);
    EXPECT_TRUE(later.completed);
    EXPECT_EQ(later.result, 0);
    scsi_device_put(sdev);
    ++id;
  }
}

// A device's time-out is its own and is set as a file is written; a
// caller's own time-out still wins.
TEST_F(Midlayer, EachDeviceHasItsOwnTimeout) {
  ASSERT_EQ(scsi_add_device(shost_, 0, 1, 0), 0);
  ASSERT_EQ(scsi_add_device(shost_, 0, 2, 0), 0);
  scsi_device* d = scsi_device_lookup(shost_, 0, 1, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(k_.scsi().device_attribute(d, "timeout"), "30\n");
  for (const char* bad : {"0", "-1", "abc", "86401", "5x", ""})
    EXPECT_EQ(k_.scsi().store_device_attribute(d, "timeout", bad), -EINVAL) << bad;
  EXPECT_EQ(k_.scsi().store_device_attribute(d, "state", "gone"), -EINVAL);
  EXPECT_EQ(k_.scsi().store_device_attribute(d, "raid_level", "1"), -EIO);
  EXPECT_EQ(k_.scsi().device_attribute(d, "timeout"), "30\n");
  EXPECT_EQ(k_.scsi().store_device_attribute(d, "timeout", "2\n"), 2);
  EXPECT_EQ(k_.scsi().device_attribute(d, "timeout"), "2\n");
  EXPECT_EQ(k_.scsi().device_list(shost_)[0].timeout_s, 2u);
  EXPECT_EQ(k_.scsi().device_list(shost_)[1].timeout_s, 30u);
  scsi_device_put(d);

  // The kept command of device 1 times out at 2 s, device 2's at 30 s.
  driver_.eh_result[1] = SUCCESS;
  for (auto [id, ticks] : {std::pair{1u, 200l}, std::pair{2u, 3000l}}) {
    {
      std::lock_guard lk(driver_.mu);
      driver_.calls.clear();
    }
    uint64_t from = k_.clock().jiffies();
    auto r = verify(id, zkplat::kScsiDeviceTimeout);
    EXPECT_TRUE(r.timed_out) << id;
    long waited = static_cast<long>(driver_.first_eh_at - from);
    EXPECT_GE(waited, ticks) << id;
    EXPECT_LT(waited, ticks + 10) << id;
    complete_the_kept_command();
    std::lock_guard lk(driver_.mu);
    driver_.held.clear();
  }
}

// A host that answers busy for the whole time-out ends the command unsent.
TEST_F(Midlayer, AHostBusyForTheWholeTimeoutEndsTheCommand) {
  ASSERT_EQ(scsi_add_device(shost_, 0, 1, 0), 0);
  int queued = driver_.queued;
  driver_.busy = true;
  auto r = verify(1);
  driver_.busy = false;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.completed);
  EXPECT_GT(r.busy_retries, 0);
  EXPECT_EQ(r.queue_rc, SCSI_MLQUEUE_HOST_BUSY);
  EXPECT_EQ(host_byte(r.result), DID_TIME_OUT);
  EXPECT_TRUE(r.eh.empty());
  EXPECT_EQ(driver_.queued, queued);
}

}  // namespace
