// The simulator's `ioctl` and `passthru` commands, driving the real
// firmware as a management tool does.
#include "ioctl_fixture.h"

namespace {

using ioctltest::IoctlTest;

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(IoctlTest, SimulatorIoctlsReportControllerPciAndVersion) {
  start("sas");
  char board[32];
  snprintf(board, sizeof board, "board_id 0x%08x", hba()->board_id);
  std::string out = run("ioctl pciinfo");
  EXPECT_TRUE(has_line(out, "rc 0")) << out;
  EXPECT_TRUE(has_line(out, board)) << out;
  EXPECT_TRUE(has_line(out, "domain 0")) << out;
  out = run("ioctl -32 pciinfo");
  EXPECT_TRUE(has_line(out, board)) << out;
  out = run("ioctl driverversion");
  EXPECT_TRUE(has_line(out, "driver_version 1")) << out;
  out = run("ioctl fwversion");
  EXPECT_TRUE(has_line(out, "rc 0")) << out;
  EXPECT_NE(out.find("firmware_version "), std::string::npos) << out;
  out = run("ioctl adapterinfo");
  EXPECT_TRUE(has_line(out, "adapter_type 0xf0")) << out;
  EXPECT_TRUE(has_line(out, "driver_version 5.0.0.98-1OEM")) << out;
  out = run("ioctl luninfo");
  EXPECT_TRUE(has_line(out, "num_opens 1")) << out;
  EXPECT_TRUE(has_line(run("ioctl heartbeat"), "heartbeat 0"));
  EXPECT_TRUE(has_line(run("ioctl rescan"), "rc 0"));
  EXPECT_TRUE(has_line(run("ioctl setintinfo 0 0"), "rc -22 EINVAL"));
  EXPECT_TRUE(has_line(run("ioctl frob"), "error: unknown ioctl 'frob'"));
}

TEST_F(IoctlTest, SimulatorPassThroughShowsTheFirmwaresAnswer) {
  start();
  // INQUIRY to the controller LUN: answered, or refused with a CHECK
  // CONDITION while the controller's inquiry is not emulated.
  std::string out = run("passthru 0000000000000000 120000002400 in 36");
  EXPECT_TRUE(has_line(out, "rc 0")) << out;
  EXPECT_TRUE(has_line(out, "command_status 0 success") || has_line(out, "command_status 1 target_status")) << out;
  EXPECT_TRUE(has_line(out, "data_in 36")) << out;
  // A controller read (BMIC 0x26) through the big pass-through.
  out = run("passthru 0000000000000000 260000000000110100000000 in 256");
  EXPECT_TRUE(has_line(out, "rc 0")) << out;
  EXPECT_NE(out.find("command_status "), std::string::npos) << out;
  EXPECT_TRUE(has_line(out, "data_in 256")) << out;
  EXPECT_NE(out.find("\ndata 00f0:"), std::string::npos) << out;
  // A malformed request: an address the firmware refuses while parsing.
  out = run("passthru 0001004000000000 00000000000000");
  EXPECT_TRUE(has_line(out, "command_status 4 invalid")) << out;
  EXPECT_TRUE(has_line(out, "more_error_info 0000080c00010040")) << out;
  // The small pass-through and a 32-bit caller reach the same answer.
  out = run("ioctl -32 passthru 0001004000000000 00");
  EXPECT_TRUE(has_line(out, "command_status 4 invalid")) << out;
  // Requests the tool itself cannot form.
  EXPECT_TRUE(has_line(run("passthru 00 00"), "error: LUNHEX is 16 hex digits"));
  EXPECT_TRUE(has_line(run("passthru 0000000000000000 28 in 0"), "error: in LEN is a positive number"));
  EXPECT_TRUE(passthru_idle());
}

}  // namespace
