// The enclosure processors' console text, read by the background task every
// 90 seconds with READ BUFFER (buffer ids 0 and 1) and appended to the
// console log between its two lines. The enclosure processors are entries
// of the device table behind a test adapter, as their discovery would make
// them: one with text in buffer 0 only, one whose buffer 0 ends with the
// adapter's status 0x22 (good) and has text in buffer 1, and one whose first
// read fails, which is not read again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "bkgnd/bkgnd_services.h"
#include "cli/uart.h"
#include "console/console_util.h"
#include "core/drive_params.h"
#include "encl/enclosure_record_standin.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "resource/physical_request.h"
#include "support/sim_fixture.h"
#include "support/test_adapter.h"
#include "tasks/disk_discovery.h"
#include "zkplat/threads.h"

// The background task's time of its last dump.
extern u32 last_check_sep_sob;

namespace {

constexpr u32 kTextOnly = 20, kGoodStatus = 21, kFailing = 22;

class SepDump : public zktest::SimTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(zktest::memory_machine("ahci")), 0);
    raidstack_sob_logging = 1;
    ASSERT_TRUE(boot_commands_done());
    adapter_ = std::make_unique<zktest::TestAdapter>();
    adapter_->responder = [this](physical_request* r) { answer(r); };
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    for (u32 d : {kTextOnly, kGoodStatus, kFailing}) {
      adapter_->add_drive(d, PAL_DEVICE_SEP);
      PALMGR.PALDeviceInfo[d].DevFlags |= 1u << 11;  // keeps console text
      drive_params[d].drive_present = 0;
      drive_params[d].non_disk_device_present = 1;
    }
    enclosure_records[0].in_use = 1;
    enclosure_records[1].in_use = 1;
    enclosure_sep_device[0][0] = kTextOnly;
    enclosure_sep_device[0][1] = kGoodStatus;
    enclosure_sep_device[1][0] = kFailing;
    allow_sep_sob = 1;
  }
  void TearDown() override {
    {
      zkplat::KernelEntry in;
      OS_global_lock_guard g;
      allow_sep_sob = 0;
    }
    adapter_.reset();
    SimTest::TearDown();
  }

  // READ BUFFER of an enclosure processor: the text of the buffer asked for,
  // or the outcome the processor is set up to give.
  void answer(physical_request* r) {
    r->driver_status = 0;
    r->iop_error = 0;
    if (r->cdb[0] != 0x3C) return;
    const u32 device = r->actual_drive;
    const u8 id = r->cdb[2];
    ++reads_[device];
    const sg_descriptor& e = r->physical_transfer.sg[0];
    char* to = reinterpret_cast<char*>(static_cast<uintptr_t>(e.address_low | uint64_t{e.address_high} << 32));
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

  std::unique_ptr<zktest::TestAdapter> adapter_;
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
  EXPECT_EQ(enclosure_sep_failures[1][0], 1);

  ASSERT_NO_FATAL_FAILURE(dump());
  EXPECT_EQ(kernel().klog().count("Start SEP SOB (device=D020 buffer_id=0)"), 2u) << "read again at the next dump";
  EXPECT_EQ(reads_[kFailing], 1u) << "a slot that failed is not read again";
}

}  // namespace
