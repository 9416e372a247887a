// The simulator's volume commands as a user types them: volumes made,
// listed, failed, accepted and deleted through the controller commands,
// with the host's view of each change after the rescan the tool sends.
#include <gtest/gtest.h>

#include <algorithm>

#include "bmic_fixture.h"

namespace {

class VolumeCommands : public bmictest::BmicTest {
 protected:
  std::string host() { return std::to_string(zkplat::Kernel::get().scsi().hosts().front()->host_no); }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  // The identifier `volumes` prints for a unit.
  static std::string id_of(const std::string& listing, unsigned unit) {
    std::string head = "U0" + std::to_string(unit) + " ";
    size_t line = listing.find(head);
    size_t at = listing.find(" id ", line);
    return line == std::string::npos || at == std::string::npos ? "" : listing.substr(at + 4, 32);
  }
};

TEST_F(VolumeCommands, AVolumeIsMadeSeenByTheHostChangedAndDeleted) {
  boot_with(6);
  ristest::install_test_unit_state();
  std::string out = run("create 5 0,1,2,3");
  bmictest::Geometry g = bmictest::geometry(3, 128);
  EXPECT_TRUE(has(out, "created U00\n")) << out;
  EXPECT_TRUE(has(out, "U00 RAID 5 drives 0,1,2,3 blocks " + std::to_string(g.size) + " strip 128 state OK id 6"))
      << out;
  EXPECT_TRUE(has(out, "rescan rc 0\n")) << out;

  // The host sees the volume at once, with its size and identifier.
  std::string devices = run("devices");
  EXPECT_TRUE(has(devices, host() + ":0:0:0 type 0 ")) << devices;
  char capacity[64];
  snprintf(capacity, sizeof capacity, "data %08llx00000200\n", static_cast<unsigned long long>(g.size - 1));
  EXPECT_EQ(run("scsi " + host() + ":0:0:0 25000000000000000000 in 8"), std::string("status 0x00\n") + capacity);
  std::string listing = run("volumes");
  std::string id = id_of(listing, 0);
  ASSERT_EQ(id.size(), 32u) << listing;
  EXPECT_TRUE(has(run("scsi " + host() + ":0:0:0 120183004000 in 64"), id)) << "INQUIRY page 0x83 carries it";
  size_t label = listing.find("label \"");
  ASSERT_NE(label, std::string::npos);
  std::string signature = listing.substr(label + 7, 8);

  // A refusal shows the firmware's reason and the status.
  out = run("create 5+1 0,1,2,3");
  EXPECT_TRUE(has(out, "firmware: set_cfg: RAID 5+1 requires at least 6 disks (4)\n")) << out;
  EXPECT_TRUE(has(out, "refused: command_status 4 invalid\n")) << out;

  // A second volume joins the configuration under its signature.
  out = run("create 1 4,5");
  EXPECT_TRUE(has(out, "created U01\n")) << out;
  listing = run("volumes");
  EXPECT_TRUE(has(listing, "U01 RAID 1 drives 4,5 ")) << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2);
  EXPECT_EQ(listing.substr(listing.rfind("label \"") + 7, 8), signature);

  std::string drives = run("drives");
  EXPECT_TRUE(has(drives, "D000 present member ")) << drives;
  EXPECT_TRUE(has(drives, "D005 present member ")) << drives;
  EXPECT_TRUE(has(drives, "serial \"SN03-ABCDEFGHIJKLMNO\"")) << drives;
  EXPECT_TRUE(has(drives, "blocks " + std::to_string(bmictest::kCapacity))) << drives;

  EXPECT_EQ(run("fail 1"), "failed D001\n");
  EXPECT_EQ(run("fail 5"), "failed D005\n");
  listing = run("volumes");
  EXPECT_TRUE(has(listing, "U00 RAID 5 drives 0,1,2,3 blocks " + std::to_string(g.size) + " strip 128 state DEGRADED"))
      << listing;
  EXPECT_TRUE(has(listing, "state DEGRADED id " + id_of(listing, 1))) << listing;
  EXPECT_TRUE(has(run("drives"), "D001 absent member ")) << "the failed drive is gone";
  out = run("accept 0");
  EXPECT_TRUE(has(out, "refused: command_status 1 target_status sense_key 0x3 asc 0x11")) << "nothing latched: " << out;

  out = run("delete 1");
  EXPECT_TRUE(has(out, "deleted U01\nrescan rc 0\n")) << out;
  EXPECT_FALSE(has(run("devices"), host() + ":0:0:1 ")) << "the host drops the device";
  EXPECT_FALSE(has(run("volumes"), "U01"));
  EXPECT_TRUE(has(run("delete 1"), "firmware: set_cfg: delete failed, unit U01\n"));
}

TEST(VolumeCommandHelp, EveryCommandIsListed) {
  std::string help;
  for (const auto& [name, text] : zkhost::Simulator::command_help()) help += text + "\n";
  for (const char* usage : {"create LEVEL DRIVES [SIZE] [STRIP]", "volumes:", "delete N:", "drives:", "fail DRIVE:",
                            "accept N:"})
    EXPECT_NE(help.find(usage), std::string::npos) << usage;
}

}  // namespace
