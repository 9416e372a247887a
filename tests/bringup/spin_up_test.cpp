// Discovery's probe and spin-up of SAS-type drives that answer NOT READY
// until they are started: two at a time with the pause between pairs, a
// drive slow to become ready, one that never does, one that fails its
// start, and one that reports a unit attention.
#include "bringup_fixture.h"
#include "core/drive_identify.h"
#include "tasks/disk_discovery.h"

namespace bringup {
namespace {

class SpinUp : public BringUp {
 protected:
  // Ticks at which each START STOP UNIT with the start bit reached its drive.
  std::map<u32, u32> starts() {
    std::map<u32, u32> at;
    for (const auto& [d, drive] : drives_)
      for (const auto& c : drive->commands())
        if (c.cdb[0] == 0x1B && (c.cdb[4] & 1)) at[d] = c.tick;
    return at;
  }
  // The milliseconds of the "Total TUR time taken" line (-1: none).
  long tur_ms() {
    const std::string key = "Total TUR time taken = ";
    for (const auto& l : kernel_->klog().lines_since(0)) {
      size_t at = l.text.find(key);
      if (at != std::string::npos) return std::stol(l.text.substr(at + key.size()));
    }
    return -1;
  }
};

TEST_F(SpinUp, DrivesStartTwoAtATimeAndThoseThatNeverBecomeReadyAreFailed) {
  for (u32 d = 0; d < 6; ++d) {
    ScsiTestDrive& s = add(d);
    s.started = false;
    s.spin_up_ticks = 300;
  }
  drive(2).spin_up_ticks = 1500;  // slow, but within the limit
  drive(4).spin_up_ticks = -1;    // never ready
  drive(5).unit_attention = true;
  long ticks = in_parse([] { get_discovered_device_info(); });
  ASSERT_GE(ticks, 0);

  // Pairs 0-1, 2-3, 4-5, each 200 ticks after the one before.
  std::map<u32, u32> at = starts();
  ASSERT_EQ(at.size(), 6u);
  // A command may wait a tick or two for the one before it to be counted
  // off its drive (the CMPLT task runs on its own thread), so the pairs'
  // start ticks are checked within a few ticks.
  constexpr u32 kSlack = 10;
  u32 t0 = at[0];
  EXPECT_LT(at[1] - t0, kSlack);
  for (u32 d : {2u, 3u}) EXPECT_TRUE(at[d] >= t0 + SPIN_UP_PAIR_PAUSE && at[d] < t0 + SPIN_UP_PAIR_PAUSE + kSlack) << d;
  for (u32 d : {4u, 5u})
    EXPECT_TRUE(at[d] >= at[2] + SPIN_UP_PAIR_PAUSE && at[d] < at[2] + SPIN_UP_PAIR_PAUSE + kSlack) << d;
  for (const auto& [d, drive] : drives_) EXPECT_EQ(drive->count(0x1B), 1u) << d;

  // The never-ready drive is polled every 50 ticks until more than 4499
  // ticks have passed.
  EXPECT_EQ(said("ALERT: Drive D004 failed to complete spinup"), 1u);
  EXPECT_EQ(said("failed to complete spinup"), 1u);
  EXPECT_EQ(said("Total TUR time taken = "), 1u);
  EXPECT_GE(tur_ms(), 45000) << "polled until more than 4499 ticks had passed";
  EXPECT_LT(tur_ms(), 45000 + 10 * SPIN_UP_POLL + 1000) << "and not much longer";
  EXPECT_EQ(drive_params[4].drive_present, 0);
  EXPECT_EQ(drive_params[4].init_failure_reason, INIT_FAILURE_SPIN_UP);
  for (u32 d : {0u, 1u, 2u, 3u, 5u}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(drive_params[d].drive_present, 1);
    EXPECT_EQ(drive_params[d].init_failure_reason, 0);
    EXPECT_EQ(drive_params[d].DriveControlLed, 0xA0);
    EXPECT_EQ(drive_params[d].capacity, drive(d).blocks) << "identified after spin-up";
    EXPECT_EQ(drive_params[d].usable_blocks, drive(d).blocks - DRIVE_RESERVED_BLOCKS);
  }
  // The unit attention was taken by the probe's REQUEST SENSE.
  EXPECT_FALSE(drive(5).unit_attention);
  EXPECT_GE(drive(5).count(0x03), 1u);
}

TEST_F(SpinUp, ADriveThatRefusesToStartIsFailed) {
  for (u32 d = 0; d < 3; ++d) {
    ScsiTestDrive& s = add(d);
    s.started = false;
  }
  drive(1).start_fails = true;
  ASSERT_GE(in_parse([] { get_discovered_device_info(); }), 0);
  EXPECT_EQ(said("ALERT: Drive D001 failed to respond to spinup command, failing..."), 1u);
  EXPECT_EQ(drive_params[1].drive_present, 0);
  EXPECT_EQ(drive_params[1].init_failure_reason, INIT_FAILURE_SPIN_UP);
  EXPECT_EQ(drive_params[0].drive_present, 1);
  EXPECT_EQ(drive_params[2].drive_present, 1);
  EXPECT_EQ(said("failed to complete spinup"), 0u);
}

// Drives that are ready at once are not sent START STOP UNIT at all.
TEST_F(SpinUp, ReadyDrivesAreNotStarted) {
  add(0);
  add(3);
  ASSERT_GE(in_parse([] { get_discovered_device_info(); }), 0);
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(said("Total TUR time taken"), 0u);
  EXPECT_EQ(drive_params[0].drive_present, 1);
  EXPECT_EQ(drive_params[3].drive_present, 1);
}

// Probe failures: a device that does not answer at all is absent; one whose
// adapter gives up on it is absent with reason 30; one that fails its TEST
// UNIT READY and both REQUEST SENSE commands has reason 21.
TEST_F(SpinUp, ProbeFailuresLeaveTheSlotAbsentWithTheirReason) {
  add(0).fail(0x00, -1, 11);
  add(1).fail(0x00, -1, 255);
  ScsiTestDrive& quiet = add(2);
  quiet.fail(0x00, -1, 4, {4, 0x44, 0});
  quiet.fail(0x03, -1, 4, {4, 0x44, 0});
  ScsiTestDrive& short_sense = add(3);
  short_sense.fail(0x00, 1, 4, {6, 0x29, 0});
  ASSERT_GE(in_parse([] { get_discovered_device_info(); }), 0);
  EXPECT_EQ(drive_params[0].drive_present, 0);
  EXPECT_EQ(drive_params[0].init_failure_reason, 0);
  EXPECT_EQ(drive_params[1].drive_present, 0);
  EXPECT_EQ(drive_params[1].init_failure_reason, INIT_FAILURE_PRE_SPIN_UP);
  EXPECT_EQ(drive_params[2].drive_present, 0);
  EXPECT_EQ(drive_params[2].init_failure_reason, INIT_FAILURE_PROBE);
  EXPECT_EQ(drive(2).count(0x03), 6u) << "two REQUEST SENSE commands, each tried three times by the send path";
  EXPECT_EQ(drive_params[3].drive_present, 1);
}

}  // namespace
}  // namespace bringup
