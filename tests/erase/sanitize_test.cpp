// A SAS drive's sanitize in place of an overwrite: the drive model answers
// the immediate SANITIZE either way a drive may, runs it for a while
// (progress in its sense data), and leaves its medium zero; the firmware
// polls it at most every 512 ticks, starts the drive again and keeps it
// offline, and picks a sanitize up again after a restart.
#include <gtest/gtest.h>

#include <cstdio>

#include "erase/erase_fixture.h"
#include "sas/sas_target.h"
#include "sas_drives/sas_drives_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr uint64_t kBytes = erasetest::kDriveBytes;
constexpr int kBay = 1;

class Sanitize : public sasdrives::SasDrivesTest, public testing::WithParamInterface<bool> {
 protected:
  zkhost::SimOptions options(bool kept) {
    zkhost::SimOptions o = machine({}, 4, kBytes, zkplat::Clock::kJump);
    if (kept) o.machine.data_dir = dir_.path();
    return o;
  }
  void boot_and_set(bool kept, int64_t seconds = 30) {
    sim_.reset();
    raidstack_sob_logging = 1;
    start(options(kept));
    zksim::SasDisk::SanitizeSetting s;
    s.check_at_start = GetParam();
    s.duration_ns = seconds * 1'000'000'000;
    disk()->set_sanitize(s);
    drive_ = drive_of(kBay);
    ASSERT_GE(drive_, 0);
    char name[8];
    snprintf(name, sizeof name, "D%03d", drive_);
    name_ = name;
  }
  zksim::SasDisk* disk() { return dynamic_cast<zksim::SasDisk*>(sim().machine().sas_target(kBay).get()); }
  zksim::Medium* medium() { return sim().machine().medium_on_port(kBay); }
  std::string run_line(const std::string& l) { return run(l); }
  bool wait_for(const std::string& text, int seconds = 600) {
    return zktest::eventually(kernel(), [&] { return klog_has(text); }, seconds * 1000);
  }
  bool medium_zero() {
    std::vector<uint8_t> b(2048 * 512);
    for (uint64_t at = 0; at < medium()->blocks(); at += 2048) {
      uint64_t n = std::min<uint64_t>(2048, medium()->blocks() - at);
      medium()->read(at, n, b.data());
      for (size_t i = 0; i < n * 512; ++i)
        if (b[i]) return false;
    }
    return true;
  }
  void scribble() {
    std::vector<uint8_t> b(64 * 512, 0xA5);
    medium()->write(0, 64, b.data());
    medium()->write(medium()->blocks() - 64, 64, b.data());
  }

  int drive_ = -1;
  std::string name_;
  zktest::TempDir dir_{"zknrd-sanitize"};
};

// Whether the drive answers GOOD (as the standard has it) or CHECK
// CONDITION sanitize in progress, the sanitize runs and ends the same way.
TEST_P(Sanitize, ABlockEraseRunsInTheDriveAndEndsWithTheDriveOffline) {
  boot_and_set(false);
  scribble();
  const uint64_t start = kernel().clock().jiffies();
  std::string said = run("erase drive " + std::to_string(drive_) + " sanitize block");
  EXPECT_NE(said.find("Erase starting, physical drive " + name_), std::string::npos) << said;
  EXPECT_EQ(said.find("Failed to operate sanitize"), std::string::npos) << said;
  const uint64_t commands_at_start = disk()->commands();
  // The progress the drive reports in its sense data shows while it runs.
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    std::string s = run("erase");
    size_t at = s.find(name_ + " 0x");
    if (at == std::string::npos) return false;
    unsigned word = std::stoul(s.substr(at + 5, 6), nullptr, 16);
    unsigned percent = (word >> 8) & 0x7F;
    return (word & 7) == 2 && percent >= 20 && percent < 100;
  }, 60000)) << run("erase");
  ASSERT_TRUE(wait_for(name_ + " Physical drive erase complete"));
  const uint64_t ticks = kernel().clock().jiffies() - start;
  EXPECT_GE(ticks, 3000u) << "the drive's sanitize took its 30 s";
  EXPECT_TRUE(klog_has("Drive " + name_ + " goes offline after sanitizing"));
  EXPECT_EQ(disk()->sanitizes(), 1u);
  EXPECT_FALSE(disk()->sanitizing());
  EXPECT_TRUE(medium_zero());
  // Each poll is a TEST UNIT READY and a REQUEST SENSE, at most one a 512
  // ticks: the commands until the restart are bounded by the polls.
  EXPECT_LE(disk()->commands() - commands_at_start, 2 * (ticks / 512 + 2) + 40);
  std::string state;
  for (int i = 0; i < 2; ++i) state = run("erase");
  EXPECT_NE(state.find(name_ + " 0x"), std::string::npos) << state;
  EXPECT_NE(state.find("complete"), std::string::npos) << state;
}

// A sanitize shorter than the 512 ticks between polls: the first poll
// finds the drive ready again with no progress ever seen, and that ends it.
TEST_P(Sanitize, ADriveReadyAgainEndsItsSanitizeWhateverItReported) {
  boot_and_set(false, 4);
  scribble();
  run("erase drive " + std::to_string(drive_) + " sanitize block");
  ASSERT_TRUE(wait_for(name_ + " Physical drive erase complete", 60));
  EXPECT_TRUE(medium_zero());
}

// A cryptographic erase is asked of a drive that supports it, but the
// firmware starts only block erases: the erase fails once (reason 0x69)
// and the drive stays offline, instead of being asked again every step.
TEST_P(Sanitize, ASanitizeTheFirmwareCannotStartFailsOnce) {
  boot_and_set(false);
  std::string said = run("erase drive " + std::to_string(drive_) + " sanitize crypto");
  EXPECT_NE(said.find("Failed to operate sanitize, the drive " + name_ + " is kept offline."), std::string::npos)
      << said;
  run("sleep 10");
  EXPECT_EQ(kernel().klog().count("Type of device does not support sanitize, " + name_), 1u);
  std::string state = run("erase");
  EXPECT_NE(state.find("failed reason 0x69"), std::string::npos) << state;
  EXPECT_EQ(disk()->sanitizes(), 0u);
}

// The controller restarts while the drive sanitizes: the probe at
// discovery finds it running, and the erase ends when the drive does.
TEST_P(Sanitize, ASanitizeUnderWayAtTheRestartIsPickedUp) {
  earlier_run([&] {
    boot_and_set(true, 120);
    scribble();
    run("erase drive " + std::to_string(drive_) + " sanitize block");
    ASSERT_TRUE(disk()->sanitizing());
    run("sleep 20");
    ASSERT_TRUE(disk()->sanitizing());
    run("quit");
  });
  sim_.reset();
  raidstack_sob_logging = 1;
  start(options(true));
  ASSERT_TRUE(wait_for("is resuming its sanitize operation!"));
  drive_ = drive_of(kBay);
  char name[8];
  snprintf(name, sizeof name, "D%03d", drive_);
  EXPECT_TRUE(klog_has(std::string("Drive=") + name + " is resuming its sanitize operation!"));
  ASSERT_TRUE(wait_for(std::string(name) + " Physical drive erase complete"));
  EXPECT_TRUE(medium_zero());
}

// A drive pulled while it sanitizes and put back: the probe on its arrival
// finds the sanitize still running, and the erase ends when the drive's
// sanitize does.
TEST_P(Sanitize, ADriveArrivingWhileItSanitizesIsPickedUp) {
  boot_and_set(false, 60);
  scribble();
  run("erase drive " + std::to_string(drive_) + " sanitize block");
  ASSERT_TRUE(disk()->sanitizing());
  ASSERT_EQ(run("pull " + std::to_string(drive_)), "ok\n");
  run("skip 12");
  ASSERT_EQ(run("insert " + std::to_string(drive_)), "ok\n");
  ASSERT_TRUE(wait_for("Drive=" + name_ + " is resuming its sanitize operation!", 60));
  EXPECT_TRUE(disk()->sanitizing());
  ASSERT_TRUE(wait_for(name_ + " Physical drive erase complete"));
  EXPECT_TRUE(medium_zero());
  EXPECT_EQ(disk()->sanitizes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, Sanitize, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "CheckCondition" : "Good"; });

}  // namespace
