// Drives pulled from and put into an AHCI board's ports while the host uses
// a volume on them, as the simulator's `pull` and `insert` do it: the
// removal fails the drive with its events, an insertion is looked at only
// once it has settled, a drive at a configured position is rebuilt (the one
// pulled, a blank one, or one carrying another array), a blank one too
// small is failed, a drive moved to an empty port is a new drive there, a
// device that cannot stand in a configured position is failed with the
// reason that says why, and the host's pause with hot-plug off leaves
// everything to its resume.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ahci/ahci_controller.h"
#include "core/drive_params.h"
#include "machine/machine.h"
#include "rebuild/rebuild_fixture.h"
#include "sata/atapi_device.h"

namespace {

using rebuildtest::Bytes;

class HotPlug : public rebuildtest::RebuildTest {
 protected:
  // Six ports, four drives: ports 4 and 5 empty.
  void raid5() {
    start(zktest::volume_machine(4, 48ull << 20, zkplat::Clock::kJump));
    make("5", "0,1,2", 128, "8M");
    ASSERT_NE(unit_, nullptr);
    // The surface pass would rewrite the configuration and drives while the
    // test compares them.
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    write_whole(7);
  }

  // The controller events the host has not read yet, read as the host
  // does, added to those read before.
  const std::vector<std::string>& events() {
    for (int i = 0; i < 64; ++i) {
      std::string e = run("events 1");
      size_t at = e.find("event text: ");
      if (at == std::string::npos || e.find("no events to report") != std::string::npos) break;
      seen_.push_back(e.substr(at + 12, e.find('\n', at) - at - 12));
    }
    return seen_;
  }
  bool event(const std::string& text) {
    for (const auto& e : events())
      if (e.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all_events() {
    std::string s;
    for (const auto& e : events()) s += "  " + e + "\n";
    return s;
  }
  std::string drive_line(int d) {
    const std::string all = run("drives");
    const std::string head = "D00" + std::to_string(d) + " ";
    size_t at = all.find(head);
    return at == std::string::npos ? all : all.substr(at, all.find('\n', at) - at);
  }
  std::string state() {
    std::string v = run("volumes");
    size_t at = v.find(" state ");
    return at == std::string::npos ? v : v.substr(at + 7, v.find(' ', at + 7) - at - 7);
  }
  bool state_becomes(const std::string& s) {
    return zktest::eventually(kernel(), [&] { return state() == s; }, 600 * 1000);
  }

  std::vector<std::string> seen_;
};

TEST_F(HotPlug, APulledMemberIsFailedAsRemovedAndTheVolumeGoesOnDegraded) {
  raid5();
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(wait_for("Fail device: D001 PR=0x00000000 - reason code 0x14"));
  EXPECT_TRUE(event("Hot-plug drive removed, Port=2I")) << all_events();
  EXPECT_TRUE(event("Physical drive failure, Port=2I")) << all_events();
  EXPECT_TRUE(event("reason=0x14")) << all_events();
  const std::string d1 = drive_line(1);
  EXPECT_NE(d1.find("D001 absent member"), std::string::npos) << d1;
  EXPECT_NE(d1.find("failure 20"), std::string::npos) << d1;
  EXPECT_EQ(state(), "DEGRADED");
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

TEST_F(HotPlug, ABlankDriveInsertedIsHeldThenRebuiltWithThePulledDrivesData) {
  raid5();
  const Bytes before = data_area(1);
  const u16 plugs = drive_record(1)->hot_plugs;
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(wait_for("reason code 0x14"));
  // Nothing is done with the new drive until it has been there 1000 ticks.
  // Idle time stands still meanwhile, so only the skip moves firmware time,
  // however long this thread is kept from running.
  kernel().clock().set_scale(zkplat::Clock::kMinScale);
  ASSERT_EQ(run("insert 1 blank"), "ok\n");
  ASSERT_EQ(run("skip 8"), "ok\n");
  EXPECT_EQ(drive_record(1)->hot_plugs, plugs);
  EXPECT_FALSE(klog_has("Starting rebuild"));
  kernel().clock().set_scale(zkplat::Clock::kJump);
  ASSERT_TRUE(wait_for("Starting rebuild U00 D001 ibc=512"));
  EXPECT_TRUE(event("Hot-plug drive inserted, Port=2I")) << all_events();
  EXPECT_EQ(drive_record(1)->hot_plugs, plugs + 1);
  ASSERT_TRUE(wait_for("Ending rebuild U00 D001 status=0x0"));
  ASSERT_TRUE(state_becomes("OK")) << run("volumes");
  EXPECT_TRUE(data_area(1) == before) << "the blank drive holds what the pulled one held";
  EXPECT_NE(drive_line(1).find("D001 present member"), std::string::npos) << drive_line(1);
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

TEST_F(HotPlug, PullingTheDriveBeingRebuiltEndsTheRebuildAndItsReturnStartsAgain) {
  raid5();
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(wait_for("reason code 0x14"));
  ASSERT_EQ(run("insert 1 blank"), "ok\n");
  // The new drive answers slowly, so the rebuild is still going when it is
  // pulled.
  ASSERT_EQ(run("latency 1 100"), "ok\n");
  ASSERT_TRUE(wait_for("Starting rebuild U00 D001 ibc=512"));
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(wait_for("Ending rebuild U00 D001 status=0x8"));
  EXPECT_TRUE(event("Rebuild abort - write err")) << all_events();
  EXPECT_EQ(state(), "DEGRADED");

  ASSERT_EQ(run("latency 1 0"), "ok\n");
  ASSERT_EQ(run("insert 1"), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return count("Starting rebuild U00 D001 ibc=512") == 2; },
                                 600 * 1000));
  ASSERT_TRUE(wait_for("Ending rebuild U00 D001 status=0x0"));
  ASSERT_TRUE(state_becomes("OK")) << run("volumes");
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

TEST_F(HotPlug, ABlankDriveTooSmallForTheVolumeIsFailed) {
  raid5();
  ASSERT_EQ(run("pull 2"), "ok\n");
  ASSERT_TRUE(wait_for("Fail device: D002 PR=0x00000000 - reason code 0x14"));
  // Room for the reserved area and less than the unit's part.
  ASSERT_EQ(run("insert 2 blank 33M"), "ok\n");
  ASSERT_TRUE(wait_for("Fail device: D002 PR=0x00000000 - reason code 0x12"));
  EXPECT_NE(drive_line(2).find("failure 18"), std::string::npos) << drive_line(2);
  EXPECT_EQ(state(), "DEGRADED");
  EXPECT_FALSE(klog_has("Starting rebuild"));
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

// A drive moved from one port to another while running: placement on this
// board is by port, so it is a new drive at its new position, and its old
// position stays failed as removed.
TEST_F(HotPlug, ADriveMovedToAnEmptyPortIsANewDriveThere) {
  raid5();
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(wait_for("reason code 0x14"));
  ASSERT_EQ(run("insert 4 1"), "ok\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return drive_record(4)->drive_present != 0; }, 60 * 1000));
  ASSERT_TRUE(event("Hot-plug drive inserted, Port=5I")) << all_events();
  EXPECT_NE(drive_line(4).find("D004 present unassigned"), std::string::npos) << drive_line(4);
  EXPECT_NE(drive_line(4).find("ZKSIMDRV0001"), std::string::npos) << drive_line(4);
  EXPECT_NE(drive_line(1).find("failure 20"), std::string::npos) << drive_line(1);
  ASSERT_EQ(run("skip 30"), "ok\n");
  EXPECT_EQ(state(), "DEGRADED");
  EXPECT_FALSE(klog_has("Starting rebuild"));
}

// A drive that carries a copy of another array, put in a configured
// position, is that position's replacement: it is rebuilt.
TEST_F(HotPlug, ADriveOfAnotherArrayAtAConfiguredPositionIsRebuilt) {
  start(zktest::volume_machine(4, 48ull << 20, zkplat::Clock::kJump));
  make("1", "0,1", 128, "8M");
  ASSERT_NE(unit_, nullptr);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  write_whole(5);
  const Bytes before = data_area(1);
  ASSERT_NE(run("create 1 2,3 8M").find("created U01"), std::string::npos);
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(wait_for("Fail device: D001"));
  ASSERT_EQ(run("pull 3"), "ok\n");
  ASSERT_TRUE(wait_for("Fail device: D003"));
  ASSERT_EQ(run("insert 1 3"), "ok\n");
  ASSERT_TRUE(wait_for("Starting rebuild U00 D001"));
  ASSERT_TRUE(wait_for("Ending rebuild U00 D001 status=0x0"));
  EXPECT_TRUE(data_area(1) == before);
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
  const std::string v = run("volumes");
  EXPECT_NE(v.find("U01 RAID 1 drives 2,3"), std::string::npos) << v;
  EXPECT_NE(v.find("state DEGRADED"), std::string::npos) << "U01 still lacks its drive\n" << v;
}

TEST_F(HotPlug, APullWhileTheHostHoldsHotPlugOffIsFoundAtTheResume) {
  raid5();
  ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_EQ(run("skip 15"), "ok\n");
  EXPECT_FALSE(klog_has("reason code 0x14"));
  EXPECT_NE(drive_line(1).find("D001 present member"), std::string::npos) << drive_line(1);
  ASSERT_EQ(run("background resume"), "background resumed\n");
  ASSERT_TRUE(wait_for("calling PAL_API_ScanDevice()"));
  ASSERT_TRUE(zktest::eventually(
      kernel(), [&] { return drive_line(1).find("D001 absent") != std::string::npos; }, 60 * 1000))
      << drive_line(1);
  // The rescan fails the missing member as removed: the unit is degraded
  // before any request reaches the missing position.
  EXPECT_TRUE(klog_has("Fail device: D001 PR=0x00000000 - reason code 0x14"));
  EXPECT_NE(drive_line(1).find("failure 20"), std::string::npos) << drive_line(1);
  EXPECT_EQ(state(), "DEGRADED");
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

// Devices that cannot take a configured position, put one after another
// into the position of a pulled RAID 5 member: the unit records the type of
// its rotating SATA drives, so a solid-state drive is the wrong type (37);
// an optical drive is a non-disk device (33); a packet device that never
// answers REQUEST SENSE is failed as such (27).
TEST_F(HotPlug, ADeviceThatCannotStandInAConfiguredPositionIsFailedWithItsReason) {
  zkhost::SimOptions o = zktest::volume_machine(6, 48ull << 20, zkplat::Clock::kJump);
  for (int p = 0; p < 5; ++p) {
    zksim::DriveDesc d;
    d.port = p;
    d.solid_state = p == 4;
    o.machine.drive_list.push_back(d);
  }
  zksim::DriveDesc optical;
  optical.port = 5;
  optical.optical = true;
  o.machine.drive_list.push_back(optical);
  start(o);
  make("5", "0,1,2", 128, "8M");
  ASSERT_NE(unit_, nullptr);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  EXPECT_EQ(unit_->drive_type_mix, 3) << "rotating SATA drives";
  write_whole(3);
  zksim::AhciController* ahci = sim().machine().ahci();
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(wait_for("Fail device: D001 PR=0x00000000 - reason code 0x14"));

  auto packet_device = [](int failing_opcode) {
    zksim::AtapiIdentity id;
    id.serial = "ZKSIMPKT" + std::to_string(failing_opcode);
    auto device = std::make_shared<zksim::AtapiDevice>(nullptr, id);
    zksim::FailRule rule;
    rule.packet_opcode = failing_opcode;
    rule.error = 0x44;  // HARDWARE ERROR, aborted
    rule.count = -1;
    device->fail(rule);
    return device;
  };
  struct Case {
    const char* what;
    std::function<void()> insert;
    int reason;
  };
  const Case cases[] = {
      {"a solid-state drive", [&] { ASSERT_EQ(run("pull 4"), "ok\n"); ASSERT_EQ(run("insert 1 4"), "ok\n"); }, 37},
      {"an optical drive", [&] { ASSERT_EQ(run("pull 5"), "ok\n"); ASSERT_EQ(run("insert 1 5"), "ok\n"); }, 33},
      {"a packet device without sense", [&] { ahci->insert(1, packet_device(0x03)); }, 27},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char line[96];
    snprintf(line, sizeof line, "Fail device: D001 PR=0x00000000 - reason code 0x%X", c.reason);
    const size_t before = count(line);
    c.insert();
    ASSERT_TRUE(zktest::eventually(kernel(), [&] { return count(line) > before; }, 600 * 1000)) << line;
    EXPECT_NE(drive_line(1).find("failure " + std::to_string(c.reason)), std::string::npos) << drive_line(1);
    EXPECT_EQ(state(), "DEGRADED");
    EXPECT_FALSE(klog_has("Starting rebuild"));
    ASSERT_EQ(run("pull 1"), "ok\n");
    ASSERT_EQ(run("skip 2"), "ok\n");
  }
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

}  // namespace
