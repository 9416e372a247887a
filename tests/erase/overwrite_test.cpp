// The overwrite erase of drives and volumes, driven as the host drives it
// (the simulator's `erase`), seen through the firmware's console lines,
// SENSE_ERASE and the drives' media.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/drive_params.h"
#include "ris/ris.h"
#include "erase/erase_fixture.h"
#include "sata/sata_drive.h"
#include "zkplat/threads.h"

namespace {

using erasetest::Bytes;
using erasetest::EraseTest;
using erasetest::kDriveBlocks;
using erasetest::kReservedBlocks;

// A drive in no unit is overwritten to its last block; pattern 2 leaves
// zeros after its pseudo-random pass.
TEST_F(EraseTest, AFreeDriveIsOverwrittenWhole) {
  start_machine(options());
  raid5();
  scribble(3, 0, 64);
  scribble(3, kDriveBlocks - 64, 64);
  const uint32_t saves = global_ris->array_config.update_counter;
  std::string said = run("erase drive 3 pattern 2");
  EXPECT_NE(said.find("firmware: Erase queued, physical drive D003"), std::string::npos) << said;
  ASSERT_TRUE(wait_for("D003 Physical drive erase complete"));
  EXPECT_TRUE(klog_has("Erase starting, physical drive D003"));
  EXPECT_TRUE(zero(3, 0, kDriveBlocks));
  EXPECT_TRUE(says("D003", "complete pattern 2 pass 1 percent 100")) << state_of("D003");
  // Its 576 pieces saved the configuration as the passes ended, not each.
  EXPECT_LT(global_ris->array_config.update_counter - saves, 20u);
}

// A machine without a configuration erases a drive from its entry alone.
TEST_F(EraseTest, WithoutAConfigurationADriveIsStillErased) {
  start_machine(options());
  ASSERT_EQ(global_ris, nullptr);
  scribble(2, 0, 64);
  run("erase drive 2");
  ASSERT_TRUE(wait_for("D002 Physical drive erase complete"));
  EXPECT_TRUE(zero(2, 0, kDriveBlocks));
  EXPECT_EQ(global_ris, nullptr);
}

// A member keeps its last 65,536 blocks (where every unit's configuration
// lies): the erase stops short of them.
TEST_F(EraseTest, AMemberKeepsItsReservedArea) {
  start_machine(options());
  raid5();
  const uint64_t end = kDriveBlocks - kReservedBlocks;
  scribble(0, 0, 64);
  scribble(0, end - 64, 64);
  scribble(0, end, 8);  // nothing of the configuration lies at the area's first blocks
  run("erase drive 0 pattern 1");
  ASSERT_TRUE(wait_for("D000 Physical drive erase complete"));
  EXPECT_TRUE(zero(0, 0, end));
  Bytes kept(8 * 512);
  medium(0)->read(end, 8, kept.data());
  EXPECT_EQ(kept, Bytes(8 * 512, 0x5A)) << "the erase wrote into the reserved area";
}

// Pattern 3 on a volume: three passes, 33 % overall once the first is
// done, then the volume is deleted and its data areas read zeros.
TEST_F(EraseTest, AVolumeErasedWithDeleteIsGoneAndZero) {
  start_machine(options());
  raid5();
  const uint64_t offset = unit_->drive_offset, per_drive = unit_->blocks_per_drive;
  ASSERT_TRUE(volume_.write(0, 1024, 5));
  std::string said = run("erase volume 0 pattern 3 delete");
  EXPECT_NE(said.find("firmware: Erase queued, logical drive U00"), std::string::npos) << said;
  ASSERT_TRUE(wait_for("Erase complete, logical drive U00"));
  EXPECT_TRUE(klog_has("Erase starting, logical drive U00"));
  EXPECT_TRUE(klog_has("Deleting erased logical drive U00"));
  EXPECT_EQ(run("volumes"), "no volumes\n");
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(zero(d, offset, per_drive)) << "drive " << d;
}

// Pattern 3 on a volume reports a third once its first pass is done (the
// next pass starts at 0 %), while the drives take 50 ms a command: polled
// every 10 ms of firmware time, the next pass's first writes have not
// answered yet.
TEST_F(EraseTest, AVolumeReportsAThirdAsItsFirstOfThreePassesEnds) {
  start_machine(options());
  raid5();
  for (int d = 0; d < 3; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 50"), "ok\n");
  run("erase volume 0 pattern 3");
  std::string seen;
  ASSERT_TRUE(zktest::eventually_held(kernel(), [&] {
    seen = state_of("U00");
    return seen.find("pass 1") != std::string::npos;
  }, 600000)) << seen;
  EXPECT_NE(seen.find("running pattern 3 pass 1 percent 33"), std::string::npos) << seen;
  ASSERT_TRUE(wait_for("Erase complete, logical drive U00"));
}

// While it runs the volume is ERASING; without delete it comes back and
// reads zeros to the host.
TEST_F(EraseTest, AVolumeErasedWithoutDeleteComesBackZero) {
  start_machine(options());
  raid5("4M");
  ASSERT_TRUE(volume_.write(0, 2048, 6));
  for (int d = 0; d < 3; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 50"), "ok\n");
  {
    zkplat::KernelEntry in;  // firmware time stands still between the two commands
    run("erase volume 0");
    EXPECT_NE(run("volumes").find("state ERASING"), std::string::npos) << run("volumes");
  }
  ASSERT_TRUE(wait_for("Erase complete, logical drive U00"));
  EXPECT_NE(run("volumes").find("state OK"), std::string::npos) << run("volumes");
  std::fill(volume_.image().begin(), volume_.image().end(), 0);
  EXPECT_TRUE(volume_.reads_back(0, unit_->blocks_on_volume));
}

// The drive's first write of block 0 in the second pass fails for good
// (ABRT, which the error recovery leaves to the caller): the erase waits
// at the pass change, which SENSE_ERASE reports as a third for pattern 3.
TEST_F(EraseTest, ThePassChangeStartsTheNextPassAtZeroPercent) {
  start_machine(options());
  zksim::FailRule stall;
  stall.lba = 0;
  stall.lba_count = 1;
  stall.direction = 2;
  stall.count = -1;
  stall.skip = 1;  // pass 0's write goes through
  stall.error = zksim::ata::kIdnf;
  sim().machine().sata_drive(3)->fail(stall);
  run("erase drive 3 pattern 3");
  ASSERT_TRUE(wait_for("PHYSICAL ERASE ERROR"));
  EXPECT_TRUE(says("D003", "running pattern 3 pass 1 percent 33")) << state_of("D003");
  EXPECT_TRUE(drive_present(3)) << "the failed piece did not fail the drive";
}

// Failed pieces wait 200, 300 ... 1,100 ticks, 6,500 in all; the eleventh
// failure fails the erase (reason 0x69). (A line is seen at its tick or
// later, so only the whole wait is bounded.)
TEST_F(EraseTest, AFailingPieceIsRetriedTenTimesThenTheEraseFails) {
  start_machine(options());
  zksim::FailRule refuse;
  refuse.lba = 0;
  refuse.lba_count = 1;
  refuse.direction = 2;
  refuse.count = -1;
  refuse.error = zksim::ata::kIdnf;
  sim().machine().sata_drive(3)->fail(refuse);
  const uint64_t start = kernel().clock().jiffies();
  run("erase drive 3");
  ASSERT_TRUE(wait_for("FAILED: D003 Physical drive erase", 120));
  const uint64_t end = kernel().clock().jiffies();
  std::vector<int> retries;
  const std::string retry = "; ERASE RETRY = ";
  for (const auto& l : kernel().klog().tail(100000)) {
    size_t p = l.rfind(retry);
    if (p != std::string::npos) retries.push_back(std::stoi(l.substr(p + retry.size())));
  }
  EXPECT_EQ(retries, (std::vector<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_GE(end - start, 6500u);
  EXPECT_EQ(count("PHYSICAL ERASE ERROR"), 11u);
  EXPECT_EQ(count("FAILED: D003 Physical drive erase"), 1u);
  EXPECT_TRUE(says("D003", "failed reason 0x69")) << state_of("D003");
  EXPECT_TRUE(drive_present(3)) << "the failed pieces did not fail the drive";
}

// A drive failed while its erase runs ends it with reason 0x66.
TEST_F(EraseTest, ADriveFailedMeanwhileEndsItsErase) {
  start_machine(options());
  ASSERT_EQ(run("latency 3 20"), "ok\n");
  run("erase drive 3 pattern 2");
  ASSERT_TRUE(wait_for("Erase starting, physical drive D003"));
  run("fail 3");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return says("D003", "reason 0x66"); })) << state_of("D003");
  EXPECT_TRUE(says("D003", "failed")) << state_of("D003");
  run("sleep 5");
  EXPECT_FALSE(klog_has("D003 Physical drive erase complete"));
}

// Restarts: a drive's erase stopped mid-pass, and one stopped at the
// change from its first pass to its second, resumes at the next boot and
// leaves the drive zero; one whose drive is gone ends with reason 0x66.
class EraseRestart : public EraseTest {
 protected:
  void stop_after(const std::function<bool()>& point) {
    earlier_run([&] {
      start_machine(options("ahci", true));
      raid5();
      scribble(3, 0, kDriveBlocks);
      ASSERT_EQ(run("latency 3 2"), "ok\n");
      if (stall_) sim().machine().sata_drive(3)->fail(*stall_);
      run("erase drive 3 pattern 2");
      ASSERT_TRUE(zktest::eventually(kernel(), point, 120000));
      run("quit");
    });
  }
  std::optional<zksim::FailRule> stall_;
};

TEST_F(EraseRestart, MidPassResumesAndEndsZero) {
  stop_after([&] {
    std::string s = state_of("D003");
    return s.find("pass 0 percent 3") != std::string::npos;
  });
  start_machine(options("ahci", true));
  ASSERT_TRUE(wait_for("D003 Physical drive erase complete"));
  EXPECT_TRUE(klog_has("Resuming erase, physical drive D003"));
  EXPECT_TRUE(zero(3, 0, kDriveBlocks));
}

TEST_F(EraseRestart, AtThePassChangeResumesTheSecondPassFromItsStart) {
  zksim::FailRule stall;
  stall.lba = 0;
  stall.lba_count = 1;
  stall.direction = 2;
  stall.count = -1;
  stall.skip = 1;
  stall.error = zksim::ata::kIdnf;
  stall_ = stall;
  stop_after([&] { return klog_has("PHYSICAL ERASE ERROR"); });
  start_machine(options("ahci", true));
  ASSERT_TRUE(wait_for("D003 Physical drive erase complete"));
  EXPECT_TRUE(klog_has("Resuming erase, physical drive D003"));
  EXPECT_TRUE(zero(3, 0, kDriveBlocks));
}

TEST_F(EraseRestart, ADriveGoneAtTheRestartEndsItsErase) {
  stop_after([&] { return says("D003", "percent 1"); });
  zkhost::SimOptions three = options("ahci", true);
  three.machine.drives = 3;  // drive 3 was taken out while the server was off
  start_machine(three);
  ASSERT_TRUE(wait_for("Erase terminated (drive failed), physical drive D003"));
  EXPECT_TRUE(says("D003", "failed reason 0x66")) << state_of("D003");
}

}  // namespace
