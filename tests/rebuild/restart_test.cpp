// Rebuilds across restarts, on machines whose drives are files: a member
// whose image was deleted while the machine was off is rebuilt after the
// next boot once the host accepts the new drive (without the cache
// module's NVRAM nothing tells that the members left hold every write),
// and a rebuild stopped by a shutdown after a progress record was saved
// resumes where that record stood.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "bkgnd/rebuild_services.h"
#include "os/os.h"
#include "rebuild/rebuild_fixture.h"
#include "sata/sata_device.h"
#include "support/temp_dir.h"

namespace {

using rebuildtest::Bytes;

class RebuildRestart : public rebuildtest::RebuildTest {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  zkhost::SimOptions kept(uint64_t drive_size, int drives) {
    zkhost::SimOptions o = zktest::volume_machine(drives, drive_size, zkplat::Clock::kJump);
    o.machine.data_dir = dir_.path();
    return o;
  }
  // Boots with the drive on `slow_port` answering every command after
  // `latency_ms` of firmware time from the start.
  void boot_kept(uint64_t drive_size, int drives = 4, int slow_port = -1, int latency_ms = 0) {
    sim_.reset();
    sim_ = std::make_unique<zkhost::Simulator>(kept(drive_size, drives));
    if (slow_port >= 0) sim().machine().sata_device(slow_port)->set_latency(int64_t(latency_ms) * 1000000);
    raidstack_sob_logging = 1;
    ASSERT_EQ(sim_->boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  void remove_image(int port) {
    ASSERT_TRUE(std::filesystem::remove(dir_.path() + "/drive" + std::to_string(port) + ".img"));
  }
  // The pieces written: 256 blocks at the start of each sixteenth of the
  // volume, so that every zone of it holds data.
  void write_pieces(bool send) {
    std::mt19937 random(5);
    const uint64_t step = unit_->blocks_on_volume / 16;
    for (uint64_t at = 0; at + 256 <= unit_->blocks_on_volume; at += step) {
      if (send)
        ASSERT_TRUE(volume_.write(at, 256, random));
      else
        volume_.fill(at, 256, random);
    }
  }
  bool pieces_read_back() {
    const uint64_t step = unit_->blocks_on_volume / 16;
    for (uint64_t at = 0; at + 256 <= unit_->blocks_on_volume; at += step)
      if (!volume_.reads_back(at, 256)) return false;
    return true;
  }

  zktest::TempDir dir_{"zknrd-rebuild"};
};

// The level, its drives and the member whose image goes.
struct ReplacedCase {
  const char* level;
  const char* drives;
  int member;
};

class ReplacedWhileOff : public RebuildRestart, public testing::WithParamInterface<ReplacedCase> {};

TEST_P(ReplacedWhileOff, IsRebuiltOnceTheHostAcceptsIt) {
  const ReplacedCase& c = GetParam();
  Bytes before;
  earlier_run([&] {
    boot_kept(48ull << 20, 6);
    make(c.level, c.drives, 128, "8M");
    write_whole(3);
    before = data_area(uint8_t(c.member));
  });
  remove_image(c.member);

  boot_kept(48ull << 20, 6);
  ASSERT_TRUE(volume_.attach(sim(), 0));
  unit_ = volume_.ld();
  char drive[8];
  snprintf(drive, sizeof drive, "D%03d", c.member);
  EXPECT_NE(run("volumes").find("state WRONG_REPLACE"), std::string::npos) << run("volumes");
  ASSERT_NE(run("accept 0").find("accepted U00"), std::string::npos);
  ASSERT_TRUE(wait_for(std::string("Ending rebuild U00 ") + drive + " status=0x0"));
  EXPECT_TRUE(klog_has(std::string("Starting rebuild U00 ") + drive + " ibc=512"));
  // The start saved the configuration: progress is saved again only once
  // 60,001 ticks have passed, even while time still stands where the boot
  // left it.
  EXPECT_LE(count("Rebuild progress"), OS_time_get() / 60001) << "ticks since boot: " << OS_time_get();
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return run("volumes").find("state OK") != std::string::npos; }))
      << run("volumes");
  EXPECT_TRUE(data_area(uint8_t(c.member)) == before) << "the member holds its old data again";
  std::mt19937 random(3);
  for (uint64_t at = 0; at < unit_->blocks_on_volume; at += 2048)
    volume_.fill(at, static_cast<uint32_t>(std::min<uint64_t>(2048, unit_->blocks_on_volume - at)), random);
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

INSTANTIATE_TEST_SUITE_P(Levels, ReplacedWhileOff,
                         testing::Values(ReplacedCase{"5", "0,1,2", 1}, ReplacedCase{"1", "0,1", 0},
                                         ReplacedCase{"5+1", "0,1,2,3,4,5", 4}),
                         [](const testing::TestParamInfo<ReplacedCase>& i) {
                           return std::string("raid") + (i.param.level[1] ? "51" : i.param.level);
                         });

TEST_F(RebuildRestart, AStoppedRebuildResumesFromItsLastSavedProgress) {
  constexpr uint64_t kDrive = 160ull << 20;
  earlier_run([&] {
    boot_kept(kDrive);
    make("5", "0,1,2", 128, "128M");
    write_pieces(true);
  });
  remove_image(1);

  // Every write to the new member takes 5 s: progress is saved once the
  // rebuild has run ten minutes, and the machine stops soon after.
  std::string last;
  earlier_run([&] {
    boot_kept(kDrive, 4, 1, 5000);
    ASSERT_NE(run("accept 0").find("accepted U00"), std::string::npos);
    ASSERT_TRUE(wait_for("Starting rebuild U00 D001 ibc=512"));
    ASSERT_TRUE(wait_for("Rebuild progress U00 D001: 0x", 1200));
    auto progress = lines_with("Rebuild progress U00 D001: 0x");
    ASSERT_EQ(progress.size(), 1u) << "at most one line in ten minutes";
    EXPECT_NE(progress[0].find("complete (will continue if reset)"), std::string::npos) << progress[0];
    last = progress[0].substr(progress[0].find("0x"));
    last = last.substr(0, last.find(' '));
    EXPECT_FALSE(klog_has("Ending rebuild"));
  });
  ASSERT_FALSE(last.empty());

  boot_kept(kDrive);
  EXPECT_TRUE(klog_has("Resuming rebuild of U00 D001, " + last + " blocks remaining.")) << last;
  EXPECT_FALSE(klog_has("Starting rebuild U00 D001"));
  ASSERT_TRUE(wait_for("Ending rebuild U00 D001 status=0x0"));
  ASSERT_TRUE(volume_.attach(sim(), 0));
  unit_ = volume_.ld();
  write_pieces(false);
  EXPECT_TRUE(pieces_read_back());
}

// A spare serving a failed member is held by its unit, so it carries a copy
// of the configuration like the members, and the progress saved while it
// was being rebuilt resumes after a restart. A spare replaced while the
// machine was off has no copy: the load drops the progress that named it,
// and the next boot rebuilds it from the start of its data area. Either way
// it ends holding the failed member's data.
class StoppedSpareRebuild : public RebuildRestart, public testing::WithParamInterface<bool> {};

TEST_P(StoppedSpareRebuild, ResumesOrStartsAgainFromTheDataStartWhenTheSpareWasReplaced) {
  const bool replaced = GetParam();
  constexpr uint64_t kDrive = 160ull << 20;
  Bytes before;
  uint64_t length = 0;
  std::string last;
  earlier_run([&] {
    boot_kept(kDrive);
    make("5", "0,1,2", 128, "128M");
    write_pieces(true);
    before = data_area(1);
    length = unit_->blocks_per_drive;
    ASSERT_EQ(run("spare 0 3"), "spares of U00 set\n");
    // Every command of the spare takes 5 s: progress is saved once the
    // rebuild has run ten minutes.
    ASSERT_EQ(run("latency 3 5000"), "ok\n");
    run("fail 1");
    ASSERT_TRUE(wait_for("Starting rebuild U00 D003 ibc=512"));
    ASSERT_TRUE(wait_for("Rebuild progress U00 D003: 0x", 1200));
    auto progress = lines_with("Rebuild progress U00 D003: 0x");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_NE(progress[0].find("(will continue if reset)"), std::string::npos) << progress[0];
    last = progress[0].substr(progress[0].find("0x"));
    last = last.substr(0, last.find(' '));
    EXPECT_FALSE(klog_has("Ending rebuild"));
  });
  ASSERT_FALSE(last.empty());
  ASSERT_LT(std::stoull(last, nullptr, 16), length) << "the stopped rebuild had moved on";
  if (replaced) remove_image(3);

  boot_kept(kDrive);
  ASSERT_TRUE(wait_for(replaced ? "Ending rebuild U00 D001 status=0x0" : "Ending rebuild U00 D003 status=0x0"));
  const std::vector<std::string> first = lines_with("ebuild");
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(volume_.attach(sim(), 0));
  unit_ = volume_.ld();
  if (replaced) {
    // Nothing of the stopped rebuild is resumed onto the new drive. The
    // member failed by the host came back with the boot and is rebuilt
    // first: it is the member again, and the new drive waits as the spare.
    EXPECT_FALSE(klog_has("Resuming rebuild"));
    EXPECT_FALSE(klog_has("Starting rebuild U00 D003"));
    ASSERT_TRUE(zktest::eventually(kernel(), [&] {
      return !rebuild_running && unit_->unit_drive_state[1] == 0 && unit_->spare_map[1] == 1 &&
             run("volumes").find("state OK spare D003 id") != std::string::npos;
    })) << run("volumes");
    EXPECT_TRUE(data_area(1) == before) << "the member holds its data";
  } else {
    EXPECT_NE(first[0].find("Resuming rebuild of U00 D003, " + last + " blocks remaining."), std::string::npos)
        << first[0];
    // The member failed by the host came back with the boot, while its
    // spare was rebuilt: the spare, rebuilt first, keeps its place.
    ASSERT_TRUE(zktest::eventually(kernel(), [&] {
      return !rebuild_running && unit_->unit_drive_state[3] == 0 &&
             run("volumes").find("state OK") != std::string::npos;
    })) << run("volumes");
    EXPECT_TRUE(data_area(3) == before) << "the spare holds the failed member's data";
    // The member leaves under the code a predicted failure gives; the log
    // says what happened.
    EXPECT_TRUE(klog_has("D001 is replaced by spare D003, rebuilt in its place"));
  }
  const size_t rebuilds = count("Starting rebuild");
  run("sleep 60");
  EXPECT_EQ(count("Starting rebuild"), rebuilds) << "no rebuild starts again";
  write_pieces(false);
  EXPECT_TRUE(pieces_read_back());
}

INSTANTIATE_TEST_SUITE_P(Spare, StoppedSpareRebuild, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "replaced" : "kept"; });

}  // namespace
