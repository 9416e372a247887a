// Volumes rearranged as a management tool does it through the simulator:
// a mirrored volume split into two halves that each hold the whole data and
// joined again with the joining half rebuilt, splits that cannot be made
// refused with nothing changed, and volumes renumbered with their labels
// and identifiers, across a restart too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bkgnd/rebuild_services.h"
#include "hal_marlow/i2c.h"
#include "management_client.h"
#include "os/os.h"
#include "rebuild/rebuild_fixture.h"
#include "support/temp_dir.h"

namespace {

using rebuildtest::Bytes;

constexpr uint8_t kSenseConfig = 0x50, kSplitResync = 0x5E, kReorder = 0x56;

class SplitReorder : public rebuildtest::RebuildTest {
 protected:
  zkhost::SimOptions machine(int drives = 6) { return zktest::volume_machine(drives, 48ull << 20, zkplat::Clock::kJump); }
  void boot_with_volume(const std::string& level, const std::string& drives, int machine_drives = 6) {
    start(machine(machine_drives));
    make(level, drives, 128, "8M");
    ASSERT_NE(unit_, nullptr);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    write_whole(21);
  }

  // One line of `volumes` for a unit, or all of it when the unit has none.
  std::string volume(unsigned unit) {
    const std::string all = run("volumes");
    char head[8];
    snprintf(head, sizeof head, "U%02u ", unit);
    size_t at = all.find(head);
    return at == std::string::npos ? all : all.substr(at, all.find('\n', at) - at);
  }
  static std::string field(const std::string& line, const std::string& name) {
    size_t at = line.find(" " + name + " ");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
  }
  std::vector<uint8_t> sensed(unsigned unit) {
    return zkhost::bmic_command(sim(), {kSenseConfig, uint8_t(unit), 0, 0, {}, 372}).data;
  }
  // Every unit's configuration and state as the host reads them.
  std::string everything() {
    std::string s = run("volumes");
    for (unsigned u = 0; u < 8; ++u) {
      auto c = sensed(u);
      s += std::string(c.begin(), c.end());
    }
    return s;
  }
  // A second volume of the host's, on another unit.
  bool reads_back_as(unsigned unit, zktest::HostVolume& v) {
    if (!v.attach(sim(), unit)) return false;
    v.image() = volume_.image();
    return v.reads_back(0, v.ld()->blocks_on_volume);
  }
};

TEST_F(SplitReorder, AMirrorSplitsIntoTwoWholeHalvesAndIsJoinedAgain) {
  boot_with_volume("1+0", "0,1,2,3");
  const Bytes data = volume_.image();
  const std::string before = volume(0);
  ASSERT_EQ(run("split 0 0,1").substr(0, 30), "split U00 into U00 and U01\nres");
  const std::string u0 = volume(0), u1 = volume(1);
  EXPECT_NE(u0.find("U00 RAID 0 drives 0,1 "), std::string::npos) << u0;
  EXPECT_NE(u1.find("U01 RAID 0 drives 2,3 "), std::string::npos) << u1;
  EXPECT_EQ(field(u0, "state"), "OK");
  EXPECT_EQ(field(u1, "state"), "OK");
  EXPECT_EQ(field(u0, "id"), field(before, "id")) << "the unit keeps its identifier";
  EXPECT_NE(field(u1, "id"), field(u0, "id")) << "the other half has one of its own";
  EXPECT_NE(field(u1, "label"), field(u0, "label"));
  // Both halves read back everything written before the split.
  zktest::HostVolume half;
  ASSERT_TRUE(half.attach(sim(), 1));
  EXPECT_TRUE(half.scanned()) << "the host sees the new unit after the rescan";
  half.image() = data;
  EXPECT_TRUE(half.reads_back(0, half.ld()->blocks_on_volume));
  zktest::HostVolume first;
  ASSERT_TRUE(first.attach(sim(), 0));
  first.image() = data;
  EXPECT_TRUE(first.reads_back(0, first.ld()->blocks_on_volume));

  ASSERT_EQ(run("resync 0 1").substr(0, 20), "resynced U00 with U0");
  ASSERT_TRUE(wait_for("Ending rebuild U00 D003 status=0x0"));
  EXPECT_TRUE(klog_has("Ending rebuild U00 D002 status=0x0"));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return field(volume(0), "state") == "OK"; })) << volume(0);
  const std::string joined = volume(0);
  EXPECT_NE(joined.find("U00 RAID 1+0 drives 0,1,2,3 "), std::string::npos) << joined;
  EXPECT_EQ(field(joined, "id"), field(before, "id"));
  EXPECT_EQ(run("volumes").find("U01 "), std::string::npos) << run("volumes");
  ASSERT_TRUE(first.attach(sim(), 0));
  first.image() = data;
  EXPECT_TRUE(first.reads_back(0, first.ld()->blocks_on_volume));
}

// A three-way mirror keeps two copies as RAID 1 and gives the third away;
// joined again it is a three-way mirror with the third copy rebuilt.
TEST_F(SplitReorder, AThreeWayMirrorGivesOneCopyAwayAndTakesItBack) {
  boot_with_volume("n-way", "0,1,2", 4);
  const Bytes data = volume_.image();
  ASSERT_EQ(run("split 0 0,1").substr(0, 26), "split U00 into U00 and U01");
  EXPECT_NE(volume(0).find("U00 RAID 1 drives 0,1 "), std::string::npos) << volume(0);
  EXPECT_NE(volume(1).find("U01 RAID 0 drives 2 "), std::string::npos) << volume(1);
  for (unsigned u : {0u, 1u}) {
    zktest::HostVolume v;
    ASSERT_TRUE(v.attach(sim(), u));
    v.image() = data;
    EXPECT_TRUE(v.reads_back(0, v.ld()->blocks_on_volume)) << "U0" << u;
  }
  ASSERT_EQ(run("resync 0 1").substr(0, 20), "resynced U00 with U0");
  ASSERT_TRUE(wait_for("Ending rebuild U00 D002 status=0x0"));
  EXPECT_NE(volume(0).find("U00 RAID n-way drives 0,1,2 "), std::string::npos) << volume(0);
  zktest::HostVolume v;
  ASSERT_TRUE(v.attach(sim(), 0));
  v.image() = data;
  EXPECT_TRUE(v.reads_back(0, v.ld()->blocks_on_volume));
}

// A resync with both flags: the joined volume takes the other half's
// identifier and label and its number.
TEST_F(SplitReorder, AResyncCanTakeTheOtherHalfsIdentityAndNumber) {
  boot_with_volume("1", "0,1", 4);
  ASSERT_EQ(run("split 0 0").substr(0, 26), "split U00 into U00 and U01");
  const std::string other = volume(1);
  ASSERT_EQ(run("resync 0 1 id number").substr(0, 20), "resynced U00 with U0");
  ASSERT_TRUE(wait_for("Ending rebuild U01 D001 status=0x0"));
  const std::string joined = volume(1);
  EXPECT_NE(joined.find("U01 RAID 1 drives 0,1 "), std::string::npos) << run("volumes");
  EXPECT_EQ(field(joined, "id"), field(other, "id"));
  EXPECT_EQ(field(joined, "label"), field(other, "label"));
  EXPECT_EQ(run("volumes").find("U00 "), std::string::npos) << run("volumes");
  zktest::HostVolume v;
  ASSERT_TRUE(v.attach(sim(), 1));
  v.image() = volume_.image();
  EXPECT_TRUE(v.reads_back(0, v.ld()->blocks_on_volume));
}

// A resync whose result takes the other half's number keeps its own
// identifier, and so the boot setting that names it.
TEST_F(SplitReorder, AResyncUnderTheOtherNumberKeepsTheBootSetting) {
  boot_with_volume("1", "0,1", 4);
  ASSERT_EQ(run("split 0 0").substr(0, 26), "split U00 into U00 and U01");
  u8 id[16];
  std::memcpy(id, get_logical_data(0)->inquiry_vpd_page_83_id, sizeof id);
  {
    OS_global_lock_guard g;
    std::memcpy(local_nvram_fields()->primary_boot_unit_id, id, sizeof id);
  }
  ASSERT_EQ(run("resync 0 1 number").substr(0, 20), "resynced U00 with U0");
  ASSERT_NE(get_logical_data(1), nullptr);
  EXPECT_EQ(std::memcmp(get_logical_data(1)->inquiry_vpd_page_83_id, id, sizeof id), 0);
  EXPECT_EQ(std::memcmp(local_nvram_fields()->primary_boot_unit_id, id, sizeof id), 0);
}

struct RefusedSplit {
  const char* name;
  const char* level;
  const char* drives;
  const char* command;  // empty: a split of U00 keeping drives 0 and 1 into `other`, sent raw
  const char* reason;   // what the console says
  uint8_t other = 1;
};

class RefusedSplits : public SplitReorder, public testing::WithParamInterface<RefusedSplit> {};

TEST_P(RefusedSplits, AreAnsweredInvalidAndChangeNothing) {
  const RefusedSplit& c = GetParam();
  boot_with_volume(c.level, c.drives);
  ASSERT_NE(run("create 0 4,5 4M").find("created U01"), std::string::npos);
  const std::string before = everything();
  if (*c.command) {
    const std::string said = run(c.command);
    EXPECT_NE(said.find("refused: command_status 4"), std::string::npos) << said;
  } else {
    // The buffer of a split of U00 that keeps drives 0 and 1.
    std::vector<uint8_t> b = sensed(0);
    b[10] = 2;
    b[12] = 0;
    b[14] = 0;
    b[98] = 0x03;
    b[99] = b[100] = b[101] = 0;
    b[300] = 0x03;
    b[301] = b[302] = b[303] = 0;
    b[308] = 0;
    b[310] = 1;
    b[56] = 1;
    b[232] = c.other;
    zkhost::BmicResult r = zkhost::bmic_command(sim(), {kSplitResync, 0, 0, 0, b, 0});
    EXPECT_EQ(r.command_status, 4u);
  }
  EXPECT_TRUE(klog_has(c.reason));
  EXPECT_EQ(everything(), before);
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSplits,
    testing::Values(RefusedSplit{"IntoAUnitInUse", "1+0", "0,1,2,3", "", "split needs a unit in use and a free other unit"},
                    // A configuration that loads again keeps units 0-7 only.
                    RefusedSplit{"IntoAUnitAboveSeven", "1+0", "0,1,2,3", "", "invalid other unit U08", 8},
                    // The other half of a RAID 5+1 would read RAID 5 data
                    // and parity as RAID 0: such a volume stays whole.
                    RefusedSplit{"OfRaid51", "5+1", "0,1,2,3,4,5", "split 0 0,1,2", "a RAID 5+1 unit cannot be split"},
                    // Both copies of one mirror kept, none of the other.
                    RefusedSplit{"KeepingBothCopiesOfAMirror", "1+0", "0,1,2,3", "split 0 0,2",
                                 "one drive of every mirror"}),
    [](const testing::TestParamInfo<RefusedSplit>& i) { return std::string(i.param.name); });

// A split buffer that stops before its other-unit field (bytes 232-233)
// would name U00: with U00 free, U01 would be split into it. Refused as
// invalid; every unit stays as it was.
TEST_F(SplitReorder, ABufferThatDoesNotNameTheOtherUnitIsRefused) {
  start(machine(4));
  ASSERT_NE(run("create 0 3 4M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 1 0,1 8M").find("created U01"), std::string::npos);
  ASSERT_NE(run("delete 0").find("U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  const std::string volumes = run("volumes"), before = everything();
  // The split of U01 that keeps drive 0 as RAID 0, as far as byte 231.
  std::vector<uint8_t> b = sensed(1);
  ASSERT_EQ(b.size(), 372u);
  b[10] = 1;
  b[12] = 0;
  b[14] = 0;
  b[98] = 0x01;
  b[99] = b[100] = b[101] = 0;
  b[56] = 1;
  b.resize(232);
  zkhost::BmicResult r = zkhost::bmic_command(sim(), {kSplitResync, 1, 0, 0, b, 0});
  EXPECT_EQ(r.command_status, 4u);
  EXPECT_EQ(run("volumes"), volumes);
  EXPECT_TRUE(everything() == before) << "the units' configurations";
}

class Reorder : public SplitReorder {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  zkhost::SimOptions kept() {
    zkhost::SimOptions o = machine(4);
    o.machine.data_dir = dir_.path();
    return o;
  }
  zktest::TempDir dir_{"zknrd-reorder"};
};

TEST_F(Reorder, ExchangesTwoVolumesWithTheirLabelsAndIdentifiersForGood) {
  std::string u0, u1;
  earlier_run([&] {
    start(kept());
    make("1", "0,1", 128, "8M");
    ASSERT_NE(unit_, nullptr);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    write_whole(3);
    ASSERT_NE(run("create 0 2,3 4M").find("created U01"), std::string::npos);
    u0 = volume(0);
    u1 = volume(1);
    ASSERT_EQ(run("reorder 1,0").substr(0, 10), "reordered\n");
    const std::string n0 = volume(0), n1 = volume(1);
    EXPECT_NE(n0.find("U00 RAID 0 drives 2,3 "), std::string::npos) << n0;
    EXPECT_NE(n1.find("U01 RAID 1 drives 0,1 "), std::string::npos) << n1;
    EXPECT_EQ(field(n0, "id"), field(u1, "id"));
    EXPECT_EQ(field(n1, "id"), field(u0, "id"));
    EXPECT_EQ(field(n0, "label"), field(u1, "label"));
    EXPECT_EQ(field(n1, "label"), field(u0, "label"));
    zktest::HostVolume v;
    ASSERT_TRUE(v.attach(sim(), 1));
    v.image() = volume_.image();
    EXPECT_TRUE(v.reads_back(0, v.ld()->blocks_on_volume));
  });
  ASSERT_FALSE(HasFatalFailure());
  start(kept());
  const std::string n0 = volume(0), n1 = volume(1);
  EXPECT_NE(n0.find("U00 RAID 0 drives 2,3 "), std::string::npos) << run("volumes");
  EXPECT_NE(n1.find("U01 RAID 1 drives 0,1 "), std::string::npos) << run("volumes");
  EXPECT_EQ(field(n0, "id"), field(u1, "id"));
  EXPECT_EQ(field(n1, "id"), field(u0, "id"));
}

TEST_F(Reorder, ANumberingThatNamesAUnitTwiceOrLeavesOneAboveSevenIsRefused) {
  start(machine(4));
  make("1", "0,1", 128, "8M");
  ASSERT_NE(run("create 0 2,3 4M").find("created U01"), std::string::npos);
  const std::string before = everything();
  const std::pair<const char*, const char*> cases[] = {{"0,0", "old unit 0 for U01 is invalid or named twice"},
                                                        {"8,1,2,3,4,5,6,7,0", "U00 in use would become U08"}};
  for (const auto& [order, reason] : cases) {
    SCOPED_TRACE(order);
    const std::string said = run(std::string("reorder ") + order);
    EXPECT_NE(said.find("refused: command_status 4"), std::string::npos) << said;
    EXPECT_NE(said.find(reason), std::string::npos) << said;
    EXPECT_EQ(everything(), before);
  }
}

// A block remap in progress names its unit in the configuration (at 0x639):
// the renumbering takes it along, so the load that finishes the remap finds
// the volume it was made for.
TEST_F(Reorder, ABlockRemapInProgressFollowsItsVolume) {
  start(machine(4));
  make("1", "0,1", 128, "8M");
  ASSERT_NE(run("create 0 2,3 4M").find("created U01"), std::string::npos);
  {
    OS_global_lock_guard g;
    global_ris->array_config.remap_pending = 1;
    global_ris->array_config.reserved639 = 1;
  }
  ASSERT_EQ(run("reorder 1,0").substr(0, 10), "reordered\n");
  OS_global_lock_guard g;
  EXPECT_EQ(global_ris->array_config.remap_pending, 1);
  EXPECT_EQ(global_ris->array_config.reserved639, 0) << "the old U01 is U00 now";
  global_ris->array_config.remap_pending = 0;
}

// Rapid parity initialisation keeps the unit numbers it works on: no
// renumbering while it runs.
TEST_F(Reorder, WaitsForAParityInitialisation) {
  start(machine(4));
  for (const char* d : {"0", "1", "2"}) ASSERT_EQ(run(std::string("latency ") + d + " 100"), "ok\n");
  ASSERT_NE(run("create 5 0,1,2 8M 128 rpi").find("created U00"), std::string::npos);
  // The host's pause holds the initialisation where it is.
  ASSERT_EQ(run("background suspend"), "background suspended\n");
  ASSERT_NE(run("volumes").find("state RPI_"), std::string::npos) << run("volumes");
  const std::string said = run("reorder 1,0");
  EXPECT_NE(said.find("not while an expand or a parity initialisation is under way"), std::string::npos) << said;
  EXPECT_NE(run("volumes").find("U00 RAID 5 drives 0,1,2 "), std::string::npos) << run("volumes");
  EXPECT_EQ(run("background resume"), "background resumed\n");
}

// A rebuild running when the volumes are renumbered goes on with its
// volume under the new number, and so does the rebuild position kept in
// the configuration.
TEST_F(Reorder, ARunningRebuildFollowsItsVolume) {
  start(machine(4));
  make("1", "0,1", 128, "8M");
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  write_whole(9);
  ASSERT_NE(run("create 0 2,3 4M").find("created U01"), std::string::npos);
  ASSERT_EQ(run("latency 1 20"), "ok\n");
  ASSERT_EQ(run("pull 1"), "ok\n");
  ASSERT_TRUE(wait_for("reason code 0x14"));
  ASSERT_EQ(run("insert 1"), "ok\n");
  ASSERT_TRUE(wait_for("Starting rebuild U00 D001"));
  ASSERT_EQ(run("reorder 1,0").substr(0, 10), "reordered\n");
  for (const rebuild_progress& r : global_ris->array_config.rebuild)
    if (r.drive_rebuilding == 1 && rebuild_record_active(&r)) {
      EXPECT_EQ(r.unit, 1) << "the kept position follows";
    }
  ASSERT_EQ(run("latency 1 0"), "ok\n");
  ASSERT_TRUE(wait_for("Ending rebuild U01 D001 status=0x0")) << run("volumes");
  EXPECT_FALSE(klog_has("Ending rebuild U00 D001"));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return field(volume(1), "state") == "OK"; })) << volume(1);
  zktest::HostVolume v;
  ASSERT_TRUE(v.attach(sim(), 1));
  v.image() = volume_.image();
  EXPECT_TRUE(v.reads_back(0, v.ld()->blocks_on_volume));
}

}  // namespace
