// Renumbering volumes whose data the write-back cache holds: the lines are
// kept under the volumes' numbers, so what is dirty goes to the drives
// first and nothing cached under a number that changes hands is served
// for the volume that takes the number.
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

TEST_F(CachedReorder, ServesEachVolumeItsOwnDataUnderItsNewNumber) {
  ASSERT_FALSE(dir_.path().empty());
  earlier_run([&] {
    ASSERT_EQ(boot(machine()), 0);
    ASSERT_NE(run("create 1 0,1 8M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 1 2,3 8M").find("created U01"), std::string::npos);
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
  EXPECT_EQ(volume_.media(0, now1.ld()->drive_offset, 256), std::vector<uint8_t>(a.image().begin(), a.image().begin() + 256 * 512));
}

}  // namespace
