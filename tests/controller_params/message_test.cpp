// Message requests as the host sends them (a CISS message through the
// big pass-through): a volume's logical-unit reset, resets and task
// management toward a drive, the no-op, and rescans.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ahci/ahci_controller.h"
#include "bmic/bmic_fixture.h"
#include "bmic/bmic_services_standin.h"
#include "core/drive_params.h"
#include "pal/palmgr.h"
#include "support/eventually.h"
#include "tasks/io_path.h"
#include "zkplat/threads.h"

namespace {

using bmictest::Config;

constexpr const char* kVolume0 = "0000004000000000";
constexpr const char* kDrive1 = "0000000000000101";

class Messages : public bmictest::BmicTest {
 protected:
  void boot_raid5() {
    boot_with(4);
    Config c;
    c.ft = 3;
    c.drives = {0, 1, 2};
    c.parity = 1;
    ASSERT_TRUE(set_config(0, c).ok());
  }
  static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
  int restarts(int port) { return sim().machine().ahci()->status(port).st_restarts; }
};

TEST_F(Messages, AVolumesLogicalUnitReset) {
  boot_raid5();
  std::string out = run(std::string("message ") + kVolume0 + " 0104");
  EXPECT_TRUE(has(out, "firmware: LUN Reset from host for unit U00 (cmds=")) << out;
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  // A unit that is not in use: a check condition with ILLEGAL REQUEST,
  // LOGICAL UNIT NOT SUPPORTED.
  out = run("message 0500004000000000 0104");
  EXPECT_TRUE(has(out, "command_status 1 target_status")) << out;
  EXPECT_TRUE(has(out, "sense_key 0x5 asc 0x25 ascq 0x00")) << out;
  // Anything but a logical-unit reset is invalid to a volume.
  out = run(std::string("message ") + kVolume0 + " 0103");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  EXPECT_TRUE(has(out, "Failed Message Request: Opcode=0x01 Message_type=0x03 status=0x04")) << out;
}

TEST_F(Messages, ResetsOfADrive) {
  boot_raid5();
  int before = restarts(1);
  std::string out = run(std::string("message ") + kDrive1 + " 0103");
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  EXPECT_GT(restarts(1), before);
  EXPECT_TRUE(has(run("machine"), "port 1 st_restarts "));

  out = run(std::string("message ") + kDrive1 + " 0102");
  EXPECT_TRUE(has(out, "firmware: FAILED: vScsiReset: Bad reset type=2")) << out;
  EXPECT_TRUE(has(out, "Failed Message Request: Opcode=0x01 Message_type=0x02 status=0x04")) << out;
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  EXPECT_TRUE(has(out, "more_error_info 0000011801000000")) << out;

  // A logical-unit reset of a disk is a bad target; a path above 3 is refused.
  out = run(std::string("message ") + kDrive1 + " 0104");
  EXPECT_TRUE(has(out, "FAILED: vScsiReset: RESET_LOGUNIT Drive and LUN check")) << out;
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  out = run("message 0000000000850101 0103");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  // A target reset of an empty position.
  out = run("message 0000000000000901 0103");
  EXPECT_TRUE(has(out, "FAILED: vScsiReset: RESET_TARGET drive and LUN check")) << out;
}

TEST_F(Messages, TaskManagementAndTheNoOp) {
  boot_raid5();
  std::string out = run(std::string("message ") + kDrive1 + " 0009");
  EXPECT_TRUE(has(out, "firmware: ALERT: FAILED: Illegal TMF Type=0x9") || has(out, "FAILED: Illegal TMF Type=0x9"))
      << out;
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  out = run(std::string("message ") + kDrive1 + " 0000");
  EXPECT_TRUE(has(out, "FAILED: Illegal TMF Type=0x0")) << out;
  // A SATA drive has no abort task set.
  out = run(std::string("message ") + kDrive1 + " 0001");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  // Query task with an all-zero tag: refused without a search.
  out = run(std::string("message ") + kDrive1 + " 0004000000000000000000");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  EXPECT_FALSE(has(out, "Tag not found")) << out;
  // A tag that no request of the drive carries.
  out = run(std::string("message ") + kDrive1 + " 0004000012345678");
  EXPECT_TRUE(has(out, "firmware: Tag not found D001")) << out;
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  out = run(std::string("message ") + kDrive1 + " 000d000012345678");
  EXPECT_TRUE(has(out, "TAG not match D001! :")) << out;

  out = run(std::string("message ") + kDrive1 + " 03");
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  EXPECT_FALSE(has(out, "firmware:")) << out;
  out = run(std::string("message ") + kDrive1 + " 07");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
}

TEST_F(Messages, RescanAllRunsOnlyWithHotPlugOff) {
  boot_raid5();
  std::string drives = run("drives");
  std::string out = run("message 0000000000000000 0200");
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  EXPECT_FALSE(has(out, "firmware:")) << out;

  // Hot-plug handling switched off, as a pause of the background task
  // without hot plug leaves it.
  {
    OS_global_lock_guard g;
    disable_hot_plug_events |= 0x80;
  }
  uint64_t before = 0, after = 0;
  auto lines = zkhost::firmware_lines_during(sim(), [&] {
    std::ostringstream o;
    zkplat::KernelEntry in_kernel;
    before = kernel().clock().jiffies();
    sim().execute("message 0000000000000000 0200", o);
    after = kernel().clock().jiffies();
    out = o.str();
  });
  // The delay is firmware time the command itself waits.
  EXPECT_GE(after - before, 1000u);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  size_t delay = text.find("MsgReq_ScanAll: delay");
  size_t scan = text.find("MsgReq_ScanAll: calling PAL_API_ScanDevices()");
  EXPECT_NE(delay, std::string::npos) << text;
  EXPECT_NE(scan, std::string::npos) << text;
  EXPECT_LT(delay, scan) << text;
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  EXPECT_EQ(run("drives"), drives);
  for (unsigned d = 4; d < 32; ++d) {
    EXPECT_EQ(drive_params[d].inquiry_data[0], '?') << d;
    EXPECT_EQ(drive_params[d].qdepth_limit, 65535) << d;
  }
}

}  // namespace
