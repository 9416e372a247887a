// The drive bring-up tests' fixture: a kernel with the firmware's pools
// and queues, the CMPLT task, and the test adapter in adapter record 0
// whose drives are SCSI test drives (SAS-type unless a test says
// otherwise). Bring-up code runs in the PARSE task; firmware time stands
// still unless the PARSE task sleeps, and then moves on exactly to the end
// of each sleep, so tick counts are exact.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/uart.h"
#include "core/core.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "parse/error_task.h"
#include "parse/event_log.h"
#include "raid/raid.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "support/eventually.h"
#include "support/firmware_unit.h"
#include "support/scsi_test_drive.h"
#include "support/test_adapter.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"
#include "tasks/task.h"
#include "zkplat/threads.h"

namespace bringup {

using zktest::ScsiTestDrive;

class BringUp : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(1e-6);  // firmware time stands still
    ASSERT_EQ(XRRAM_Init(), 0);
    num_tasks = OS_MAX_TASKS;
    for (u32 i = 0; i < OS_MAX_TASKS; ++i) ASSERT_EQ(OS_queue_create(&mailbox[i], "test", 4, nullptr, 0), 0);
    OS_event_flags_create(&IoPathVars.parse_events, "PARSE");
    OS_event_flags_create(&IoPathVars.complete_events, "CMPLT");
    init_event_notifier();
    init_core();
    adapter_ = std::make_unique<zktest::TestAdapter>();
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
    adapter_->responder = [this](physical_request* r) {
      auto it = drives_.find(r->actual_drive);
      if (it != drives_.end()) {
        it->second->answer(r);
      } else {
        r->driver_status = 4;
        r->iop_error = 11;  // no such device
      }
    };
    // The OS tick counts firmware time in ticks.
    ASSERT_EQ(OS_timer_create(&tick_, "TOTimer", [](u32) {}, 0, 100, 100), OS_SUCCESS);
    // Failed drive commands go to the ERROR task, which hands them on.
    OS_event_flags_create(&Recover_Events, "ERROR");
    error_handling_init();
    run_task(TASK_ERROR, [] { Error_Task(0); });
    run_task(TASK_CMPLT, [] { Complete_Task(0); });
    run_task(TASK_PARSE, [work = work_] { serve(*work); });
  }

  void TearDown() override {
    if (!locked_up()) {
      {
        std::lock_guard<std::mutex> g(work_->mutex);
        work_->stop = true;
      }
      work_->cv.notify_all();
      __atomic_store_n(&threads_should_stop, 1u, __ATOMIC_SEQ_CST);
      OS_event_flags_set(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0);
      OS_event_flags_set(&Recover_Events, EVENT_SLOT_ERROR, 0);
      EXPECT_EQ(OS_threads_wait_exit(1000), 1) << "a task never finished";
      OS_timer_deactivate(&tick_);
      adapter_.reset();
    } else {
      // The stopped task still waits on its work record and may use the
      // adapter: both outlive the test.
      zktest::keep_for_good(adapter_);
      zktest::keep_for_good(work_);
    }
    FirmwareUnitTest::TearDown();
  }

  // A drive on path 0 of the test adapter; discovery decides whether it is
  // present.
  ScsiTestDrive& add(u32 d, u8 type = PAL_DEVICE_SAS) {
    adapter_->add_drive(d, type);
    drive_params[d].drive_present = 0;
    auto drive = std::make_unique<ScsiTestDrive>();
    drive->sata = type == PAL_DEVICE_SATA;
    drive->serial = "TSERIAL" + std::to_string(d);
    ScsiTestDrive& ref = *drive;
    drives_[d] = std::move(drive);
    return ref;
  }
  ScsiTestDrive& drive(u32 d) { return *drives_.at(d); }

  // Runs f in the PARSE task; firmware time moves only to the end of each
  // of its sleeps. Returns the ticks that passed (-1: f did not end within
  // max_ticks).
  long in_parse(std::function<void()> f, long max_ticks = 100000) {
    {
      std::lock_guard<std::mutex> g(work_->mutex);
      work_->f = std::move(f);
      work_->done = false;
    }
    work_->cv.notify_all();
    return zktest::run_sleeper(*kernel_, task[TASK_PARSE].handle, [w = work_] {
      std::lock_guard<std::mutex> g(w->mutex);
      return w->done;
    }, max_ticks);
  }

  // The ticks a step took are the sleeps it must make, plus the tick or two
  // a command may wait for the one before it to be counted off its drive
  // (the CMPLT task runs on its own thread), which can cost a poll more:
  // less than two more polls.
  static void expect_ticks(long ticks, long expected) {
    EXPECT_GE(ticks, expected);
    EXPECT_LT(ticks, expected + 100);
  }

  // Console lines since the start that hold the text.
  size_t said(const std::string& text) { return kernel_->klog().count(text); }

  std::unique_ptr<zktest::TestAdapter> adapter_;
  std::map<u32, std::unique_ptr<ScsiTestDrive>> drives_;
  OS_timer tick_{};

 private:
  // What the PARSE task is given to run; shared with it, so that a task a
  // lockup stopped keeps it after the test.
  struct Work {
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> f;
    bool done = true;
    bool stop = false;
  };
  static void serve(Work& w) {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> g(w.mutex);
        zkplat::IdleWait idle;  // a task waiting for the test is not runnable
        w.cv.wait(g, [&] { return w.stop || (w.f && !w.done); });
        if (w.stop) return;
        f = w.f;
      }
      f();
      std::lock_guard<std::mutex> g(w.mutex);
      w.f = nullptr;
      w.done = true;
    }
  }

  std::shared_ptr<Work> work_ = std::make_shared<Work>();
};

}  // namespace bringup
