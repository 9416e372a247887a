// Adapter reset recovery on a booted machine whose drive adapter is the
// test adapter with SCSI test drives: the drives of the bus are held for
// the reset delay, then each gets one TEST UNIT READY, and what was held
// goes out and completes; a drive whose recovery keeps failing is failed;
// an adapter that never finishes its reset is watched by the heartbeat.
#include "engine/engine_fixture.h"
#include "support/scsi_test_drive.h"

namespace {

using enginetest::Completions;
using zktest::ScsiTestDrive;

class ResetRecovery : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The test adapter has taken adapter 0 over: the machine's own drives
    // are forgotten.
    for (u32 d = 0; d < 30; ++d) {
      PALMGR.PALDeviceInfo[d].InUse = 0;
      drive_params[d].drive_present = 0;
    }
    adapter_->set_mode(zktest::TestAdapter::Mode::Immediate);
    adapter_->responder = [this](physical_request* r) {
      auto it = drives_.find(r->actual_drive);
      if (it != drives_.end()) {
        it->second.answer(r);
      } else {
        r->driver_status = 4;
        r->iop_error = 11;
      }
    };
  }
  ScsiTestDrive& add(u32 d) {
    adapter_->add_drive(d);
    return drives_[d];
  }
  std::vector<u8> opcodes(u32 d) {
    std::vector<u8> out;
    for (const auto& c : drives_[d].commands()) out.push_back(c.cdb[0]);
    return out;
  }
  // The adapter resets its ports (and is busy with it until told otherwise).
  void adapter_resets() { ASSERT_EQ(PAL_API_ResetAllPorts(0), 0u); }
  void adapter_ready() {
    OS_global_lock_guard g;
    PALRoot[0].state = 0;
  }

  std::map<u32, ScsiTestDrive> drives_;
};

TEST_F(ResetRecovery, HeldWorkGoesOnceEachDriveHasPassedItsTest) {
  add(1);
  add(2);
  hold_time();
  adapter_resets();
  EXPECT_EQ(bus_reset_occurred, 1);
  EXPECT_EQ(bus_reset_delay_counter[0], 8);
  EXPECT_EQ(PALRoot[0].state, 2);
  EXPECT_EQ(pdd[1].bus_reset_seen, 1);

  // A read issued meanwhile is held.
  Completions done;
  physical_request* read = request(1, 100, 8, false, &done);
  {
    OS_global_lock_guard g;
    queue_elevator_request(read);
  }
  EXPECT_EQ(read->reject_code, QDR_BUS_RESET_DELAY);
  EXPECT_TRUE(opcodes(1).empty());

  adapter_ready();
  seconds(7);
  EXPECT_TRUE(opcodes(1).empty()) << "still in the reset delay";
  seconds(1);
  ASSERT_TRUE(eventually([&] { return done.count == 1; }));
  EXPECT_EQ(done.failed, 0u);
  EXPECT_EQ(opcodes(1), (std::vector<u8>{0x00, 0x28})) << "the recovery test first";
  EXPECT_EQ(opcodes(2), (std::vector<u8>{0x00}));
  EXPECT_EQ(bus_reset_occurred, 0);
  EXPECT_EQ(pdd[1].reset, 0);
  EXPECT_EQ(pdd[2].reset, 0);
  EXPECT_EQ(bus_reset_recovery_logical->physical_count, 0u);
}

// A bus without drives is done as soon as its delay runs out.
TEST_F(ResetRecovery, ABusWithoutDrivesIsDoneWhenItsDelayRunsOut) {
  hold_time();
  adapter_resets();
  adapter_ready();
  seconds(8);
  EXPECT_EQ(bus_reset_occurred, 0);
  EXPECT_EQ(adapter_->sent_count(), 0u);
}

// A drive whose recovery test keeps failing with an adapter error is failed
// after its third reset; one that fails with sense data is not.
TEST_F(ResetRecovery, ADriveThatKeepsFailingItsRecoveryIsFailed) {
  add(1).fail(0x00, -1, 10);
  add(2).fail(0x00, -1, 4, {2, 0x04, 0x01});
  hold_time();
  uint64_t mark = log_mark();
  for (u32 cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    adapter_resets();
    adapter_ready();
    seconds(8);
    ASSERT_TRUE(eventually([] { return bus_reset_occurred == 0; }));
    EXPECT_EQ(pdd[1].recovery_request->reset_count, cycle < 3 ? cycle : 0u);
  }
  EXPECT_TRUE(logged_since(mark, "Fail device: D001"));
  EXPECT_TRUE(logged_since(mark, "reason code 0x13"));
  EXPECT_FALSE(logged_since(mark, "Fail device: D002"));
  EXPECT_EQ(pdd[2].recovery_request->reset_count, 0u);
}

// A recovery test that the drive queues refuse (no adapter frame for it)
// never reached the drive: it is not judged on what the drive's last test
// said, and the drive is kept.
TEST_F(ResetRecovery, ARefusedRecoveryTestIsNotHeldAgainstTheDrive) {
  add(1).fail(0x00, 1, 10);  // the first test fails: no answer from the device
  hold_time();
  uint64_t mark = log_mark();
  for (u32 cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle == 2) adapter_->set_frames_available(0);
    adapter_resets();
    adapter_ready();
    seconds(8);
    ASSERT_TRUE(eventually([] { return bus_reset_occurred == 0; }));
    EXPECT_EQ(pdd[1].recovery_request->reset_count, cycle == 1 ? 1u : 0u);
  }
  adapter_->set_frames_available(512);
  EXPECT_FALSE(logged_since(mark, "Fail device: D001"));
  EXPECT_EQ(opcodes(1), (std::vector<u8>{0x00})) << "only the first test reached the drive";
}

// An adapter that stays in its reset: the heartbeat reports it and resets
// the ports again.
TEST_F(ResetRecovery, AnAdapterThatNeverFinishesItsReset) {
  add(1);
  hold_time();
  uint64_t mark = log_mark();
  adapter_resets();
  seconds(8);
  EXPECT_TRUE(logged_since(mark, "WARNING: Adapter 0 bus reset not completed yet, cmds=0"));
  EXPECT_TRUE(logged_since(mark, "WARNING: Adapter 0 bus reset on retry threshold not exceeded"));
  EXPECT_EQ(bus_reset_occurred, 1);
  EXPECT_TRUE(opcodes(1).empty()) << "nothing goes to the drives";
  adapter_ready();
}

}  // namespace
