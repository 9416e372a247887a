// The simulator's SCSI commands as a host operator uses them, and the
// controller as the firmware itself shows it.
#include "kernel/slab.h"
#include "scan_fixture.h"

namespace {

using scantest::ScanTest;

class SimCommands : public ScanTest {};

TEST_F(SimCommands, DevicesScsiAndScan) {
  start();
  add_volume(0);
  std::string host = std::to_string(shost()->host_no);
  EXPECT_EQ(run("devices"), "no devices\n");
  EXPECT_EQ(run("scan"), "host " + host + ": 2 devices\n");
  EXPECT_EQ(run("devices"), host + ":0:0:0 type 0 vendor \"ZK\" product \"LOGICAL VOLUME\" rev \"5.00\"\n" + host +
                                ":2:0:0 type 12 vendor \"ZK\" product \"RAID CONTROLLER\" rev \"5.00\"\n");

  // Data in: the standard INQUIRY data of the controller.
  std::string out = run("scsi " + host + ":2:0:0 120000002400 in 36");
  EXPECT_EQ(out.substr(0, out.find('\n')), "status 0x00");
  EXPECT_NE(out.find("\ndata 0c00"), std::string::npos);
  EXPECT_NE(out.find("5a4b"), std::string::npos);  // "ZK"
  // A command the device refuses: status and sense.
  fw_.tur_failures = 1;
  EXPECT_EQ(run("scsi " + host + ":0:0:0 000000000000"), "status 0x02\nsense 700005000000000a00000000200000000000 (ILLEGAL REQUEST: INVALID COMMAND OPERATION CODE)\n");
  // An address with no device.
  out = run("scsi " + host + ":0:5:0 00");
  EXPECT_NE(out.find("status 0x00\nhost 0x01\n"), std::string::npos);

  for (const char* bad : {"scsi", "scsi 0:0:0 00", "scsi 0:0:0:0 0", "scsi 0:0:0:0 00 in", "scsi 0:0:0:0 00 in x",
                          "scsi 0:0:0:0 00 out zz", "scsi 0:0:0:0 00 sideways 4"})
    EXPECT_EQ(run(bad), "error: usage: scsi H:C:T:L CDBHEX [in LEN | out DATAHEX]\n") << bad;
  EXPECT_EQ(run("scsi 9:0:0:0 00"), "error: no host 9\n");
}

// With the firmware's own answers: the controller is a device of type 12.
TEST_F(SimCommands, TheFirmwareShowsTheControllerAsARaidDevice) {
  ASSERT_EQ(boot_with(zktest::memory_machine("ahci")), 0);
  // The firmware answers the report commands and INQUIRY of the controller.
  auto* buffer = static_cast<u8*>(kzalloc(4096, GFP_KERNEL));
  static const u8 controller[8] = {};
  int reported = linux_zknrd_scsi_do_inquiry_one(hba(), 0xC2, controller, buffer, 4096, 0, 0, 1);
  memset(buffer, 0xFF, 120);
  int inquired = linux_zknrd_scsi_do_inquiry_one(hba(), 0x12, controller, buffer, 120, 0, 0, 1);
  u8 type = buffer[0] & 0x1F;
  kfree(buffer);
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(inquired, 0);
  EXPECT_EQ(type, TYPE_RAID);
  std::string host = std::to_string(shost()->host_no);
  std::string listed = run("devices");
  EXPECT_NE(listed.find(host + ":2:0:0 type 12 "), std::string::npos) << listed;
}

}  // namespace
