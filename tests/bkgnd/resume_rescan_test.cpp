// The host's resume after a pause with hot-plug events off, on a board
// that numbers its drives in the order it finds them: the rescan finds the
// drives afresh, each at the number it had, a member pulled meanwhile
// leaves its unit degraded, the next drive's blocks are never taken for the
// member's, and the record of the number no drive holds reads as
// undiscovered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/drive_params.h"
#include "machine/machine.h"
#include "media/medium.h"
#include "rebuild/rebuild_fixture.h"

namespace {

class ResumeRescan : public rebuildtest::RebuildTest {};

TEST_F(ResumeRescan, APulledMemberLeavesItsUnitDegradedWhateverDrivesTakeItsNumber) {
  zkhost::SimOptions o = zktest::memory_machine("sas", false, zkplat::Clock::kJump);
  o.machine.drives = 3;
  o.machine.drive_size = 48ull << 20;
  start(o);
  // The disks of ports 0 to 2 are D008 to D010; U00 mirrors the first two.
  make("1", "8,9", 128, "4M");
  ASSERT_NE(unit_, nullptr);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  write_whole(5);
  zksim::Medium* third = sim().machine().medium_on_port(2);
  ASSERT_NE(third, nullptr);
  const uint64_t area = unit_->drive_offset, blocks = unit_->blocks_per_drive;
  std::vector<uint8_t> before(blocks * 512), after(blocks * 512);
  third->read(area, blocks, before.data());

  ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
  ASSERT_EQ(run("pull 9"), "ok\n");
  ASSERT_EQ(run("background resume"), "background resumed\n");
  EXPECT_TRUE(klog_has("Fail device: D009 PR=0x00000000 - reason code 0x14")) << run("drives");
  EXPECT_EQ(unit_->volume_state, VOL_STATE_DEGRADED) << run("volumes");
  EXPECT_FALSE(drive_present(9)) << "no drive holds D009 now";
  EXPECT_EQ(drive_record(9)->inquiry_data[0], INQUIRY_NO_DEVICE);
  EXPECT_EQ(drive_record(9)->qdepth_limit, 0xFFFF);
  EXPECT_TRUE(drive_present(10)) << "the drive of port 2 is still D010";

  // The host's data stays whole, and what it writes now lands on D008
  // only: the drive of port 2 keeps its own blocks.
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
  write_whole(6);
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
  third->read(area, blocks, after.data());
  EXPECT_TRUE(before == after) << "the unit wrote to the drive of port 2";
}

}  // namespace

namespace {

// Slow drives (each command 5 s) at the resume and at the rescan message:
// a drive found again unchanged is not identified whole again, so each
// ends within the host's bound, the controller answers afterwards, and the
// unit's data reads back from the drives it kept.
struct SlowBoard {
  const char* board;
  const char* members;              // U00's, a mirror
  std::vector<std::string> drives;  // every drive, as drives lists them
  bool blade = false;               // the cache module, its phys enabled
};

// What a command printed last: its outcome after the firmware's lines.
std::string last_lines(const std::string& out) { return out.size() > 300 ? out.substr(out.size() - 300) : out; }

void PrintTo(const SlowBoard& b, std::ostream* os) { *os << b.board; }

class SlowResume : public rebuildtest::RebuildTest, public ::testing::WithParamInterface<SlowBoard> {};

TEST_P(SlowResume, EndsInTimeAndKeepsItsDrives) {
  const SlowBoard& b = GetParam();
  zkhost::SimOptions o = zktest::memory_machine(b.board, b.blade, zkplat::Clock::kJump);
  if (b.blade) o.machine.phy_enable = 0x0f;
  o.machine.drives = 4;
  o.machine.drive_size = 48ull << 20;
  start(o);
  make("1", b.members, 128, "4M");
  ASSERT_NE(unit_, nullptr);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  write_whole(3);

  ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
  for (const std::string& d : b.drives) ASSERT_EQ(run("latency " + d + " 5000"), "ok\n");
  // The simulator gives a command 600 s of firmware time.
  std::string resumed = run("background resume");
  ASSERT_NE(resumed.find("background resumed\n"), std::string::npos) << last_lines(resumed);
  // The host's rescan message finds every device again the same way.
  ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
  const std::string rescan = run("message 0000000000000000 0200");
  EXPECT_NE(rescan.find("command_status 0 success"), std::string::npos) << last_lines(rescan);
  resumed = run("background resume");
  EXPECT_NE(resumed.find("background resumed\n"), std::string::npos) << last_lines(resumed);
  for (const std::string& d : b.drives) ASSERT_EQ(run("latency " + d + " 0"), "ok\n");
  const std::string volumes = run("volumes");
  EXPECT_EQ(volumes.find("does not answer"), std::string::npos) << volumes;
  EXPECT_EQ(unit_->volume_state, VOL_STATE_OK) << volumes;
  for (const std::string& d : b.drives) EXPECT_TRUE(drive_present(std::stoul(d))) << run("drives");
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

// With drive I/O held by hand the devices cannot be identified again: the
// resume is refused in words and the pause stays, until the hold is gone.
TEST_F(ResumeRescan, AResumeWhileDriveIoIsHeldIsRefusedAndThePauseStays) {
  zkhost::SimOptions o = zktest::memory_machine("sas", false, zkplat::Clock::kJump);
  o.machine.drives = 4;
  o.machine.drive_size = 48ull << 20;
  start(o);
  ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
  ASSERT_EQ(run("console set global driver_disabled 1").find("error"), std::string::npos);
  const std::string refused = run("background resume");
  EXPECT_EQ(refused.find("background resumed\n"), std::string::npos) << last_lines(refused);
  EXPECT_NE(refused.find("refused while drive I/O is held"), std::string::npos) << last_lines(refused);
  ASSERT_EQ(run("console set global driver_disabled 0").find("error"), std::string::npos);
  const std::string resumed = run("background resume");
  EXPECT_NE(resumed.find("background resumed\n"), std::string::npos) << last_lines(resumed);
  EXPECT_EQ(run("volumes").find("does not answer"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Boards, SlowResume,
                         ::testing::Values(SlowBoard{"sas", "8,9", {"8", "9", "10", "11"}},
                                           SlowBoard{"ahci", "0,1", {"0", "1", "2", "3"}},
                                           SlowBoard{"sas-blade", "8,9", {"8", "9", "10", "11"}, true}),
                         [](const ::testing::TestParamInfo<SlowBoard>& i) {
                           std::string name = i.param.board;
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

}  // namespace
