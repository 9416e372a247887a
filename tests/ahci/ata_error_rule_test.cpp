// The simulator's `ata-error` rule fails the SATA drive's reads and writes
// of the medium that start in its block range, and nothing else: the NCQ
// error log read that follows a failed queued read (log page 0x10 in the
// task file's block) and IDENTIFY (block 0) still answer, so one unreadable
// block is one failed read, not a failed drive.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_fixture.h"
#include "support/text.h"

namespace {

using zktest::has;

class AtaErrorRule : public zktest::SimTest {};

TEST_F(AtaErrorRule, FailsOnlyReadsAndWritesOfTheMedium) {
  ASSERT_EQ(boot(zktest::memory_machine("ahci")), 0);
  ASSERT_TRUE(boot_commands_done());
  ASSERT_TRUE(has(run("create 0 0 16M"), "created U00"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  ASSERT_EQ(run("write 0:0:0:0 0 64 5"), "wrote 64 blocks\n");
  // Block 16 of the drive holds block 16 of the volume; 0x10 is also the
  // NCQ error log's page number.
  ASSERT_EQ(run("ata-error 0 read 16 1 0x40"), "ok\n");
  std::string said = run("check 0:0:0:0 16 8 5");
  EXPECT_TRUE(has(said, "MEDIUM ERROR: UNRECOVERED READ ERROR")) << said;
  EXPECT_FALSE(klog_has("Read Log EXT failed"));
  EXPECT_EQ(run("check 0:0:0:0 24 40 5"), "check ok 40 blocks\n");
  std::string drives = run("drives");
  EXPECT_TRUE(has(drives, "D000 present member")) << drives;
  EXPECT_FALSE(has(drives, "failure")) << drives;
  EXPECT_TRUE(has(run("volumes"), "state OK")) << run("volumes");

  // A rule over block 0 of the unassigned drive: IDENTIFY (through the
  // drive pass-through's INQUIRY) still answers; a read of block 0 fails.
  ASSERT_EQ(run("clear 0"), "ok\n");
  ASSERT_EQ(run("ata-error 1 any 0 1 0x04"), "ok\n");
  std::string inquiry = run("passthru 0000000000000101 120000002400 in 36");
  EXPECT_TRUE(has(inquiry, "command_status 0 success\n")) << inquiry;
  std::string read = run("passthru 0000000000000101 28000000000000000100 in 512");
  EXPECT_TRUE(has(read, "command_status 1 target_status\n")) << read;
  EXPECT_TRUE(has(run("drives"), "D001 present unassigned")) << run("drives");
}

}  // namespace
