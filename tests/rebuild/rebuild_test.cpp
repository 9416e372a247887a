// Rebuilds as the host sees them: a member failed with a spare at hand, the
// spare rebuilt from the other members (slowed by the drive's latency so its
// progress shows), and the volume whole again; the host's pause holding a
// rebuild; a block no member can supply marked unreadable on the rebuilt
// drive, answered at once to the host and mended by a write.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bkgnd/bkgnd.h"
#include "bkgnd/rebuild_services.h"
#include "emulation/sg_tools.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "raid/layout.h"
#include "rebuild/rebuild_fixture.h"
#include "ris/vol_state.h"
#include "sata/sata_drive.h"

namespace {

using rebuildtest::Bytes;

struct LevelCase {
  const char* level;
  const char* drives;
  int failed;
  int spare;
};

class SpareRebuild : public rebuildtest::RebuildTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(SpareRebuild, MakesTheSpareAMemberHoldingTheFailedMembersData) {
  const LevelCase& c = GetParam();
  start(zktest::volume_machine(6, 48ull << 20, zkplat::Clock::kJump));
  make(c.level, c.drives, 128, "8M");
  write_whole(7);
  const Bytes before = data_area(uint8_t(c.failed));
  const std::string spare = std::to_string(c.spare), failed = std::to_string(c.failed);
  ASSERT_EQ(run("spare 0 " + spare), "spares of U00 set\n");
  ASSERT_EQ(run("latency " + spare + " 100"), "ok\n");

  char target[8];
  snprintf(target, sizeof target, "D%03d", c.spare);
  run("fail " + failed);
  ASSERT_TRUE(wait_for(std::string("Starting rebuild U00 ") + target + " ibc=512"));
  // The line is printed before the rebuild is marked running and its start
  // saved to the drives: until then the unit shows no rebuild under way.
  std::string first;
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    first = run("volumes");
    return first.find("rebuild D") != std::string::npos;
  })) << first;
  EXPECT_NE(first.find("state REBUILDING rebuild " + std::string(target)), std::string::npos) << first;
  EXPECT_NE(first.find(" spare " + std::string(target) + " for D00" + failed), std::string::npos) << first;
  auto percent = [](const std::string& v) {
    size_t at = v.find("rebuild D");
    return at == std::string::npos ? -1 : std::stoi(v.substr(at + 13));
  };
  int p1 = percent(first), p2 = p1;
  for (int i = 0; i < 100 && p2 == p1; ++i) {
    run("sleep 0.05");
    p2 = percent(run("volumes"));
  }
  EXPECT_GE(p1, 0);
  EXPECT_GT(p2, p1) << "the rebuild moves on";

  ASSERT_TRUE(wait_for(std::string("Ending rebuild U00 ") + target + " status=0x0"));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return run("volumes").find("state OK") != std::string::npos; }))
      << run("volumes");
  EXPECT_EQ(unit_->unit_drive_state[c.spare], 0);
  EXPECT_TRUE(data_area(uint8_t(c.spare)) == before) << "the spare holds the failed member's data";
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

INSTANTIATE_TEST_SUITE_P(Levels, SpareRebuild,
                         testing::Values(LevelCase{"5", "0,1,2", 1, 3}, LevelCase{"1", "0,1", 1, 3}),
                         [](const testing::TestParamInfo<LevelCase>& i) {
                           return std::string("raid") + i.param.level;
                         });

class Rebuild : public rebuildtest::RebuildTest {
 protected:
  void raid5_with_spare(int latency_ms) {
    start(zktest::volume_machine(4, 48ull << 20, zkplat::Clock::kJump));
    make("5", "0,1,2", 128, "8M");
    write_whole(11);
    ASSERT_EQ(run("spare 0 3"), "spares of U00 set\n");
    if (latency_ms) {
      ASSERT_EQ(run("latency 3 " + std::to_string(latency_ms)), "ok\n");
    }
  }
  uint64_t blocks_left() {
    std::string v = run("volumes");
    size_t at = v.find(" left ");
    return at == std::string::npos ? 0 : std::stoull(v.substr(at + 6));
  }
};

TEST_F(Rebuild, TheHostsPauseHoldsARebuildUntilItsResume) {
  raid5_with_spare(40);
  run("fail 1");
  ASSERT_TRUE(wait_for("Starting rebuild U00 D003"));
  std::string said = run("background suspend");
  EXPECT_EQ(said, "background suspended\n");
  EXPECT_TRUE(klog_has("host background disk suspend (disable_hot_plug=0)"));
  uint64_t left = blocks_left();
  ASSERT_GT(left, 0u);
  run("sleep 60");
  EXPECT_EQ(blocks_left(), left) << "no iteration while paused";
  EXPECT_EQ(run("background resume"), "background resumed\n");
  EXPECT_FALSE(klog_has("host_background_resume: delay."));
  ASSERT_TRUE(wait_for("Ending rebuild U00 D003 status=0x0"));
}

TEST_F(Rebuild, AResumeAfterAPauseWithoutHotPlugFindsEveryDriveAgain) {
  raid5_with_spare(0);
  EXPECT_EQ(run("background suspend nohotplug"), "background suspended\n");
  EXPECT_TRUE(klog_has("host background disk suspend (disable_hot_plug=1)"));
  EXPECT_EQ(run("background resume"), "background resumed\n");
  EXPECT_TRUE(klog_has("host_background_resume (disable_hot_plug=1, sep_scan=0)"));
  EXPECT_TRUE(klog_has("host_background_resume: delay."));
  EXPECT_TRUE(klog_has("calling PAL_API_ScanDevice()"));
  std::string drives = run("drives");
  for (int d = 0; d < 4; ++d) {
    char name[32];
    snprintf(name, sizeof name, "D%03d present", d);
    EXPECT_NE(drives.find(name), std::string::npos) << drives;
  }
  EXPECT_NE(run("volumes").find("state OK"), std::string::npos) << run("volumes");
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

TEST_F(Rebuild, ABlockNoMemberCanSupplyIsMarkedUnreadableOnTheRebuiltDrive) {
  raid5_with_spare(0);
  // A block of member 0, in the rebuild's second iteration, of a row whose
  // member 1 holds data, cannot be read.
  uint64_t block = unit_->drive_offset + 1000;
  int64_t lba = -1;
  for (int tries = 0; tries < 3 && lba < 0; ++tries) {
    lba = volume_block_holding(1, block);
    if (lba < 0) block += 128;  // a parity strip: the next row
  }
  ASSERT_GE(lba, 0);
  ASSERT_EQ(run("inject 0 " + std::to_string(block) + " 1 read"), "ok\n");
  run("fail 1");
  ASSERT_TRUE(wait_for("Ending rebuild U00 D003 status=0x0"));
  char logged[96];
  snprintf(logged, sizeof logged, "Logging media error, D003 block=0x%llX", static_cast<unsigned long long>(block));
  EXPECT_TRUE(klog_has(logged));
  bool marked = false;
  for (const media_error_entry& e : media_error_log)
    marked = marked || (e.count && e.drive == 3 && e.info == block && e.flags == 0x3C);
  EXPECT_TRUE(marked) << "marked unreadable, its reads short-circuited";
  // The controller's events, oldest first, until none is left.
  std::string events;
  for (int i = 0; i < 64 && events.find("no events to report") == std::string::npos; ++i) events += run("events 1");
  EXPECT_NE(events.find("Rebuild URE"), std::string::npos) << events;

  // The host's read of the block the spare stands in for fails at once.
  auto r = volume_.send(volume_.cdb(false, lba, 1), {}, 1);
  ASSERT_TRUE(r.completed);
  EXPECT_NE(r.result, 0);
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 3) << "MEDIUM ERROR";
  EXPECT_EQ(r.sense[12], 0x11);
  EXPECT_TRUE(klog_has("SC-URE:"));
  // As a storage tool reads the sense.
  std::string hex;
  for (uint8_t b : r.sense) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  sgtool::Workdir dir;
  sgtool::Run decoded = sgtool::spawn(dir, {sgtool::find_program("sg_decode_sense"), "--nospace", hex});
  EXPECT_NE(decoded.out.find("Medium Error"), std::string::npos) << decoded.all();
  EXPECT_NE(decoded.out.find("Unrecovered read error"), std::string::npos) << decoded.all();

  // A write of its whole row mends it.
  const uint64_t row = map_physical_block_to_stripe_logical_block(block, unit_);
  const uint32_t row_blocks = 128 * 2;
  ASSERT_TRUE(volume_.write(row, row_blocks, 99));
  EXPECT_TRUE(klog_has("Marking media error fixed (will re-test in bkgnd), D003"));
  EXPECT_TRUE(volume_.reads_back(row, row_blocks));
}

// The parity worker ORs what its reads found: here member 0 cannot read a
// block of the iteration, so the step is made again, and in its last
// attempt member 2 fails with a device fault and is failed before its read
// comes back. Such a combined status stops the rebuild (and prints it)
// instead of stopping the controller.
TEST_F(Rebuild, AnUnreadableSourceAndAnotherSourceLostInTheLastAttemptStopTheRebuild) {
  raid5_with_spare(0);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  const uint64_t iteration = unit_->drive_offset + 512;
  ASSERT_EQ(run("inject 0 " + std::to_string(iteration + 488) + " 1 read"), "ok\n");
  zksim::FailRule fault;
  fault.status = 0x71;  // DF
  fault.error = 0;
  fault.lba = iteration;  // only the read that starts at this block
  fault.lba_count = 1;
  fault.skip = 1;  // the first attempt's read goes through
  sim().machine().sata_drive(2)->fail(fault);
  run("fail 1");
  ASSERT_TRUE(wait_for("Ending rebuild U00 D003"));
  EXPECT_EQ(count("Ending rebuild U00 D003 status=0x11"), 1u) << lines_with("Ending rebuild")[0];
  EXPECT_FALSE(kernel().fatal().happened());
  // The end line comes before the rebuild sets the drive's LEDs and cache
  // and lets go of its running flag.
  EXPECT_TRUE(zktest::eventually(kernel(), [] { return rebuild_running == 0; }));
  EXPECT_NE(run("volumes").find("state FAILED"), std::string::npos) << "two members are gone" << run("volumes");
  run("sleep 60");
  EXPECT_EQ(count("Starting rebuild"), 1u) << "nothing is left to rebuild";
}

TEST_F(Rebuild, AResumeThatCannotFindTheDevicesAgainIsRefusedAndThePauseStays) {
  raid5_with_spare(0);
  ASSERT_EQ(run("background suspend nohotplug"), "background suspended\n");
  {
    OS_global_lock_guard g;
    PALMGR.flags = static_cast<u8>(PALMGR.flags | PAL_MGR_DEVICE_DROPPED);
  }
  std::string said = run("background resume");
  EXPECT_NE(said.find("refused"), std::string::npos) << said;
  EXPECT_TRUE(klog_has("host_background_resume: refused, devices cannot be rescanned; background stays suspended"));
  EXPECT_EQ(host_background_pause, 1);
  {
    OS_global_lock_guard g;
    PALMGR.flags = static_cast<u8>(PALMGR.flags & ~PAL_MGR_DEVICE_DROPPED);
  }
  EXPECT_EQ(run("background resume"), "background resumed\n");
  EXPECT_EQ(host_background_pause, 0);
}

}  // namespace
