// A host read the controller holds (drive I/O held by driver_disabled, a
// SAS adapter held in reset) times out and goes to the host's error
// handler. The logical-unit reset it sends cannot quiesce the held read: the
// controller answers it as failed within the host's wait instead of
// answering nothing at all, so the recovery finds the controller and the
// volume ready and the host keeps the volume. Once the hold is gone the
// volume answers again, with its data, and management commands are
// answered within their bound.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/volume_system.h"

namespace {

class HeldIoRecovery : public zktest::SimTest {
 protected:
  // A command's output, or "(did not end)" when it has not ended within
  // `firmware_s` seconds of firmware time.
  std::string run_within(const std::string& line, int firmware_s) {
    auto said = std::make_shared<std::string>();
    if (!zktest::ends_within(kernel(), [this, line, said] { *said = run(line); }, firmware_s))
      return "(did not end)";
    return *said;
  }
};

struct Hold {
  const char* board;
  std::vector<std::string> make;  // the volume (its address 0:0:0:0)
  std::vector<std::string> hold;
  std::vector<std::string> release;
};

void PrintTo(const Hold& h, std::ostream* os) { *os << h.board << ": " << h.hold.front(); }

class HeldIoRecoveryOn : public HeldIoRecovery, public ::testing::WithParamInterface<Hold> {};

TEST_P(HeldIoRecoveryOn, TheVolumeAnswersAgainOnceTheHoldIsGone) {
  const Hold& c = GetParam();
  ASSERT_EQ(boot(zktest::memory_machine(c.board)), 0);
  run("surface delay 0");
  for (const auto& line : c.make) ASSERT_EQ(run(line).find("error"), std::string::npos) << line;
  ASSERT_EQ(run("write 0:0:0:0 1594 483 1"), "wrote 483 blocks\n");
  for (const auto& line : c.hold) run(line);
  // The held read fails, timed out, after the host's recovery, which
  // leaves the volume running.
  EXPECT_EQ(run_within("check 0:0:0:0 1594 483 1", 300), "error: not completed at lba 1594 (timed out)\n");
  EXPECT_EQ(run("attr 0:0:0:0 state"), "state running\n");
  for (const auto& line : c.release) run(line);
  EXPECT_NE(run_within("volumes", 600).find("U00 RAID"), std::string::npos);
  EXPECT_EQ(run_within("check 0:0:0:0 1594 483 1", 600), "check ok 483 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HeldIoRecoveryOn,
    ::testing::Values(
        // Drive I/O held by driver_disabled.
        Hold{"ahci", {"create 1 0,1 8M"}, {"console set global driver_disabled 1"},
             {"console set global driver_disabled 0"}},
        // A SAS adapter held in reset, a member pulled before; once the
        // adapter is back, another member answers slowly.
        Hold{"sas", {"create 5 8,9,10 16M", "pull 10"}, {"ioc hold-reset on", "ioc restart"},
             {"latency 9 5000", "ioc hold-reset off"}}));

// A rescan of every device with hot-plug events off clears the drive
// records, and so waits for the host's requests to end first: one held (by
// driver_disabled) refuses the rescan within the host's wait rather than
// keep it, and every command behind it, waiting; the request goes on once
// the hold is gone.
TEST_F(HeldIoRecovery, ARescanRefusesWhileAHostRequestIsHeld) {
  ASSERT_EQ(boot(zktest::memory_machine("ahci")), 0);
  run("surface delay 0");
  ASSERT_NE(run("create 1 0,1 8M").find("created U00"), std::string::npos);
  ASSERT_NE(run("background suspend nohotplug").find("background suspended"), std::string::npos);
  run("console set global driver_disabled 1");
  ASSERT_EQ(run("submit 0:0:0:0 read 0 8"), "submitted 1\n");
  std::string said = run_within("message 0000000000000000 0200", 300);
  EXPECT_NE(said.find("MsgReq_ScanAll: host requests still outstanding, rescan refused"), std::string::npos) << said;
  EXPECT_NE(said.find("command_status 4 invalid"), std::string::npos) << said;
  run("console set global driver_disabled 0");
  EXPECT_EQ(run_within("drain", 300), "command 0: status 0\n");
  EXPECT_NE(run_within("volumes", 300).find("U00 RAID 1"), std::string::npos);
}

}  // namespace
