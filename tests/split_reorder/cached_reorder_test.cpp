// Renumbering volumes whose data the write-back cache holds: the lines are
// kept under the volumes' numbers, so what is dirty goes to the drives
// first (a flush that fails refuses the renumbering) and nothing cached
// under a number that changes hands is served for the volume that takes
// the number.
#include <gtest/gtest.h>

#include <string>

#include "rebuild/rebuild_fixture.h"
#include "support/temp_dir.h"

namespace {

class CachedReorder : public rebuildtest::RebuildTest {
 protected:
  zkhost::SimOptions machine() {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.cache_memory = zktest::kFullModule;
    o.machine.drives = 4;
    o.machine.drive_size = 48ull << 20;
    o.machine.data_dir = dir_.path();
    return o;
  }
  zktest::TempDir dir_{"zknrd-cached-reorder"};
};

TEST_F(CachedReorder, ServesEachVolumeItsOwnDataUnderItsNewNumberAndAFailedFlushRefuses) {
  ASSERT_FALSE(dir_.path().empty());
  earlier_run([&] {
    ASSERT_EQ(boot(machine()), 0);
    // RAID 0: a drive's write error fails the request, not the drive.
    ASSERT_NE(run("create 0 0,1 8M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 0 2,3 8M").find("created U01"), std::string::npos);
  });
  ASSERT_FALSE(HasFatalFailure());
  // The second boot finds the volumes and starts the write-back cache.
  start(machine());
  ASSERT_TRUE(wait_for("Initializing cache"));
  zktest::HostVolume a, b;
  ASSERT_TRUE(a.attach(sim(), 0));
  ASSERT_TRUE(b.attach(sim(), 1));
  ASSERT_TRUE(a.write(0, 256, 1));
  ASSERT_TRUE(b.write(0, 256, 2));
  // Read once, so that the lines are there to be hit.
  ASSERT_TRUE(a.reads_back(0, 256));
  ASSERT_TRUE(b.reads_back(0, 256));

  ASSERT_EQ(run("reorder 1,0").substr(0, 10), "reordered\n");
  zktest::HostVolume now0, now1;
  ASSERT_TRUE(now0.attach(sim(), 0));
  ASSERT_TRUE(now1.attach(sim(), 1));
  now0.image() = b.image();
  now1.image() = a.image();
  EXPECT_TRUE(now0.reads_back(0, 256)) << "the old U01's data under its new number";
  EXPECT_TRUE(now1.reads_back(0, 256)) << "the old U00's data under its new number";
  // What was written before the renumbering is on the drives of its volume.
  EXPECT_TRUE(volume_.attach(sim(), 1));
  // The volume's first strip (128 blocks) is on drive 0.
  EXPECT_EQ(volume_.media(0, now1.ld()->drive_offset, 128), std::vector<uint8_t>(a.image().begin(), a.image().begin() + 128 * 512));

  // A flush the drives refuse keeps the renumbering from going ahead: drive
  // 0 (now U01's) refuses every write, so the lines of U01's first strip
  // stay dirty and locked. The command fails (0x04) and every
  // unit stays where it was; once the drive takes writes again the
  // renumbering goes ahead.
  ASSERT_EQ(run("ata-error 0 write 0 32768 0x20"), "ok\n");
  ASSERT_TRUE(now1.write(0, 64, 3));
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("flush request failed, U01"); }, 60 * 1000));
  const std::string volumes = run("volumes");
  const std::string said = run("reorder 1,0");
  EXPECT_NE(said.find("firmware: reorder_units: the write cache could not be flushed"), std::string::npos) << said;
  EXPECT_NE(said.find("refused: command_status 1"), std::string::npos) << "BMIC 0x04\n" << said;
  EXPECT_NE(said.find("sense_key 0x3 asc 0x11"), std::string::npos) << said;
  EXPECT_EQ(run("volumes"), volumes);

  ASSERT_EQ(run("clear 0"), "ok\n");
  ASSERT_EQ(run("reorder 1,0").substr(0, 10), "reordered\n");
  zktest::HostVolume back0, back1;
  ASSERT_TRUE(back0.attach(sim(), 0));
  ASSERT_TRUE(back1.attach(sim(), 1));
  back0.image() = now1.image();
  back1.image() = now0.image();
  EXPECT_TRUE(back0.reads_back(0, 256)) << "U00 again, with what was written while its flush failed";
  EXPECT_TRUE(back1.reads_back(0, 256));
}

// A split lays the write-back cache out afresh: what a failed flush left
// dirty (here another volume's lines, on a drive that refuses writes) would
// be dropped, so the split is refused (0x04) with every unit as it was. Once
// the drive takes writes again the split goes ahead, and the other volume
// still holds what was written to it.
TEST_F(CachedReorder, ASplitWaitsForAWriteCacheThatCanBeFlushed) {
  ASSERT_FALSE(dir_.path().empty());
  earlier_run([&] {
    ASSERT_EQ(boot(machine()), 0);
    ASSERT_NE(run("create 1 0,1 8M").find("created U00"), std::string::npos);
    // RAID 0: a drive's write error fails the request, not the drive.
    ASSERT_NE(run("create 0 2,3 8M").find("created U01"), std::string::npos);
  });
  ASSERT_FALSE(HasFatalFailure());
  start(machine());
  ASSERT_TRUE(wait_for("Initializing cache"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  zktest::HostVolume a, b;
  ASSERT_TRUE(a.attach(sim(), 0));
  ASSERT_TRUE(b.attach(sim(), 1));
  ASSERT_TRUE(a.write(0, 256, 4));
  ASSERT_EQ(run("ata-error 2 write 0 32768 0x20"), "ok\n");
  ASSERT_TRUE(b.write(0, 64, 5));
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("flush request failed, U01"); }, 60 * 1000));
  const std::string volumes = run("volumes");
  const std::string said = run("split 0 0");
  EXPECT_NE(said.find("firmware: split_resync: the write cache could not be flushed"), std::string::npos) << said;
  EXPECT_NE(said.find("refused: command_status 1"), std::string::npos) << "BMIC 0x04\n" << said;
  EXPECT_EQ(run("volumes"), volumes);

  ASSERT_EQ(run("clear 2"), "ok\n");
  const std::string done = run("split 0 0");
  EXPECT_NE(done.find("split U00 into U00 and U02"), std::string::npos) << done;
  EXPECT_TRUE(b.reads_back(0, 256)) << "U01 keeps what its failed flush held";
  EXPECT_TRUE(a.reads_back(0, 256));
  zktest::HostVolume half;
  ASSERT_TRUE(half.attach(sim(), 2));
  half.image() = a.image();
  EXPECT_TRUE(half.reads_back(0, 256));
}

}  // namespace
