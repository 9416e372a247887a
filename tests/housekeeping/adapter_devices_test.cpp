// Housekeeping of devices behind a test adapter, which answer as each test
// needs. The enclosure processors' console text, read by the background
// task every 90 seconds with READ BUFFER (buffer ids 0 and 1) and appended
// to the console log between its two lines: the processors are entries of
// the device table, as their discovery would make them; one has text in
// buffer 0 only, one's buffer 0 ends with the adapter's status 0x22 (good)
// and it has text in buffer 1, and one's first read fails, so it is not read
// again. The self-test poll: a drive whose self-test has ended, or has run
// too long, is stopped and marked; one still within its time is left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include <string>

#include "bkgnd/bkgnd_services.h"
#include "cli/uart.h"
#include "console/console_util.h"
#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "pal/palmgr.h"
#include "bkgnd/bkgnd.h"
#include "hal_marlow/i2c.h"
#include "resource/physical_request.h"
#include "support/sim_fixture.h"
#include "support/test_adapter.h"
#include "tasks/disk_discovery.h"
#include "zkplat/threads.h"

// The background task's time of its last dump.
extern u32 last_check_sep_sob;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr u32 kTextOnly = 20, kGoodStatus = 21, kFailing = 22;

// A booted machine whose adapter 0 is a test adapter answering through
// `reply` (every command good unless it says otherwise).
class AdapterDevices : public zktest::SimTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(zktest::memory_machine("ahci")), 0);
    raidstack_sob_logging = 1;
    ASSERT_TRUE(boot_commands_done());
    adapter_ = std::make_unique<zktest::TestAdapter>();
    adapter_->responder = [this](physical_request* r) {
      r->driver_status = 0;
      r->iop_error = 0;
      reply(r);
    };
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
  }
  void TearDown() override {
    zktest::stop_machine_then(adapter_, current_lockup_code || kernel().fatal().happened(),
                              [this] { SimTest::TearDown(); });
  }
  virtual void reply(physical_request* r) = 0;
  static uint8_t* data_of(physical_request* r) {
    const sg_descriptor& e = r->physical_transfer.sg[0];
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(e.address_low | uint64_t{e.address_high} << 32));
  }

  std::unique_ptr<zktest::TestAdapter> adapter_;
};

class SepDump : public AdapterDevices {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AdapterDevices::SetUp());
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    for (u32 d : {kTextOnly, kGoodStatus, kFailing}) {
      adapter_->add_drive(d, PAL_DEVICE_SEP);
      PALMGR.PALDeviceInfo[d].DevFlags |= 1u << 11;  // keeps console text
      drive_params[d].drive_present = 0;
      drive_params[d].non_disk_device_present = 1;
    }
    sas_enclosure[0].in_use = 1;
    sas_enclosure[1].in_use = 1;
    sas_enclosure[0].io_module[0].sep_index = kTextOnly;
    sas_enclosure[0].io_module[1].sep_index = kGoodStatus;
    sas_enclosure[1].io_module[0].sep_index = kFailing;
    sas_enclosure[1].io_module[1].sep_index = NO_SEP_INDEX;
    allow_sep_sob = 1;
  }
  void TearDown() override {
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      allow_sep_sob = 0;
    }
    AdapterDevices::TearDown();
  }

  // READ BUFFER of an enclosure processor: the text of the buffer asked for,
  // or the outcome the processor is set up to give.
  void reply(physical_request* r) override {
    if (r->cdb[0] != 0x3C) return;
    const u32 device = r->actual_drive;
    const u8 id = r->cdb[2];
    ++reads_[device];
    char* to = reinterpret_cast<char*>(data_of(r));
    const char* text = "";
    if (device == kTextOnly && id == 0) text = "text of the first\r\nsecond line\r\n";
    if (device == kGoodStatus && id == 0) {
      r->driver_status = 4;
      r->iop_error = 0x22;
    }
    if (device == kGoodStatus && id == 1) text = "buffer one of the second\r\n";
    if (device == kFailing) {
      r->driver_status = 4;
      r->iop_error = 0x10;
    }
    std::memcpy(to, text, std::strlen(text) + 1);
  }

  // Makes the next dump due (they are 90 seconds apart) and lets it run.
  void dump() {
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      last_check_sep_sob = OS_time_get() - 9000;
    }
    ASSERT_EQ(run("skip 1"), "ok\n");
  }

  std::atomic<u32> reads_[32] = {};
};

TEST_F(SepDump, EachProcessorsTextIsLoggedAndAFailedOneIsNotReadAgain) {
  ASSERT_NO_FATAL_FAILURE(dump());
  EXPECT_EQ(kernel().klog().count("Start SEP SOB (device=D020 buffer_id=0)"), 1u);
  EXPECT_EQ(kernel().klog().count("Start SEP SOB (device=D020 buffer_id=1)"), 0u) << "an empty buffer prints nothing";
  EXPECT_EQ(kernel().klog().count("Start SEP SOB (device=D021 buffer_id=0)"), 0u);
  EXPECT_EQ(kernel().klog().count("Start SEP SOB (device=D021 buffer_id=1)"), 1u)
      << "status 0x22 counts as good: the next buffer is read";
  EXPECT_EQ(kernel().klog().count("Start SEP SOB (device=D022"), 0u);
  EXPECT_EQ(kernel().klog().count("End SEP SOB"), 2u);
  const std::string sob = zktest::drain_sob();
  EXPECT_NE(sob.find("text of the first"), std::string::npos);
  EXPECT_NE(sob.find("second line"), std::string::npos);
  EXPECT_NE(sob.find("buffer one of the second"), std::string::npos);
  EXPECT_EQ(reads_[kTextOnly], 2u);
  EXPECT_EQ(reads_[kGoodStatus], 2u);
  EXPECT_EQ(reads_[kFailing], 1u) << "a failed read ends the slot";
  EXPECT_EQ(sas_enclosure[1].io_module[0].status_read_failures, 1);

  ASSERT_NO_FATAL_FAILURE(dump());
  EXPECT_EQ(kernel().klog().count("Start SEP SOB (device=D020 buffer_id=0)"), 2u) << "read again at the next dump";
  EXPECT_EQ(reads_[kFailing], 1u) << "a slot that failed is not read again";
}

// Drives 4, 5 and 6 are in a self-test: 4's has ended, 5's still runs
// within its 18,000 ticks, 6's still runs but started longer ago. The poll
// reads each one's self-test results page and stops the drive (START STOP
// UNIT, immediate, stop) whose test is over or overdue, marking its device
// entry (state bit 7); the one within its time is polled again later.
class SelfTestPoll : public AdapterDevices {
 protected:
  void reply(physical_request* r) override {
    const u32 d = r->actual_drive;
    std::lock_guard lk(mu_);
    if (r->cdb[0] == 0x1B) stops_.push_back(Bytes(r->cdb, r->cdb + 6));
    if (r->cdb[0] == 0x1B) stopped_[d] = true;
    if (r->cdb[0] != 0x4D || (r->cdb[2] & 0x3F) != 0x10) return;
    ++polls_[d];
    uint8_t* page = data_of(r);
    std::memset(page, 0, 24);
    page[0] = 0x10;
    page[3] = 20;
    page[8] = d == 4 ? 0x00 : 0x0F;  // the latest result: done, or in progress
  }
  std::mutex mu_;
  std::vector<Bytes> stops_;
  std::map<u32, bool> stopped_;
  std::map<u32, u32> polls_;
};

TEST_F(SelfTestPoll, AnEndedOrOverdueTestStopsTheDriveAndOneWithinItsTimeIsLeft) {
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    for (u32 d : {4u, 5u, 6u}) adapter_->add_drive(d);
    const u32 now = OS_time_get();
    dst_start_time[4] = now;
    dst_start_time[5] = now;
    dst_start_time[6] = now - 18001;
    for (u32 d : {4u, 5u, 6u}) dst_running[d] = 1;
  }
  ASSERT_TRUE(zktest::eventually(kernel(), [] {
    return !__atomic_load_n(&dst_running[4], __ATOMIC_SEQ_CST) && !__atomic_load_n(&dst_running[6], __ATOMIC_SEQ_CST);
  }));
  ASSERT_EQ(run("skip 1"), "ok\n");  // the poll comes round to drive 5 again
  std::lock_guard lk(mu_);
  EXPECT_TRUE(stopped_[4]);
  EXPECT_TRUE(stopped_[6]) << "overdue";
  EXPECT_FALSE(stopped_[5]);
  EXPECT_EQ(dst_running[5], 1);
  EXPECT_GE(polls_[5], 2u);
  for (const Bytes& c : stops_) {
    EXPECT_EQ(c[1] & 0x01, 1) << "immediate";
    EXPECT_EQ(c[4] & 0x01, 0) << "stop, not start";
  }
  const bool marks = !(local_nvram_contents[332] & 0x0C);
  EXPECT_EQ((pal_device(4)->DevState & 0x80) != 0, marks);
  EXPECT_EQ((pal_device(6)->DevState & 0x80) != 0, marks);
  EXPECT_EQ(pal_device(5)->DevState & 0x80, 0);
}

}  // namespace
