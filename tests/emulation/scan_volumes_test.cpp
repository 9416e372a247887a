// Volumes of the configuration as the host sees them, through the whole
// road: the scan asks the firmware for its logical LUNs and inquires each,
// the midlayer gets one device per volume, READ CAPACITY through the
// midlayer reports each volume's size, and a volume that goes away takes
// its device with it at the next scan.
#include <sstream>

#include "emulation_fixture.h"

namespace {

using namespace emultest;

class ScanVolumes : public EmulationTest {
 protected:
  std::string host() { return std::to_string(zkplat::Kernel::get().scsi().hosts().front()->host_no); }
  // The lines of `devices` for direct-access devices.
  std::vector<std::string> disks() {
    std::vector<std::string> out;
    std::istringstream in(run("devices"));
    for (std::string line; std::getline(in, line);)
      if (line.find(" type 0 ") != std::string::npos) out.push_back(line);
    return out;
  }
};

TEST_F(ScanVolumes, EachVolumeIsADeviceWithItsSizeUntilItGoesAway) {
  add_volume(0, 1000);
  add_volume(1, 0x12345678);
  EXPECT_EQ(run("scan"), "host " + host() + ": 3 devices\n");
  std::vector<std::string> seen = disks();
  ASSERT_EQ(seen.size(), 2u) << run("devices");
  EXPECT_EQ(seen[0].rfind(host() + ":0:0:0 type 0 ", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind(host() + ":0:0:1 type 0 ", 0), 0u) << seen[1];

  // READ CAPACITY (10): last block and block length.
  EXPECT_EQ(run("scsi " + host() + ":0:0:0 25000000000000000000 in 8"), "status 0x00\ndata 000003e700000200\n");
  EXPECT_EQ(run("scsi " + host() + ":0:0:1 25000000000000000000 in 8"), "status 0x00\ndata 1234567700000200\n");

  zktest::unit_record(1).volume_state = VOL_STATE_UNUSED;
  EXPECT_EQ(run("scan"), "host " + host() + ": 2 devices\n");
  seen = disks();
  ASSERT_EQ(seen.size(), 1u) << run("devices");
  EXPECT_EQ(seen[0].rfind(host() + ":0:0:0 type 0 ", 0), 0u) << seen[0];
}

}  // namespace
