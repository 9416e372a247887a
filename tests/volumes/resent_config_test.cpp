// A volume's own configuration sent back to it (as a management tool does
// to add a spare or change a label) while a member waits for its rebuild:
// a RAID 5 volume written, one member failed, written again, and the
// machine restarted with the member back, so the load marks it to be
// rebuilt. The buffer SENSE_CONFIG gives, sent as SET_CONFIG, keeps the
// member waiting, and the host reads what it wrote last. Machines keep
// their drives in files; each run of the controller has a process of its
// own (the earlier one in a child).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "support/temp_dir.h"
#include "support/volume_system.h"
#include "volumes/volumes_fixture.h"

namespace {

class ResentConfig : public voltest::VolumeTest {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  void boot_kept() {
    sim_.reset();
    zkhost::SimOptions o = zktest::volume_machine(3);
    o.machine.data_dir = dir_.path();
    boot_machine(o);
  }
  // What the host wrote: the same blocks twice, the second time while
  // member 1 was failed.
  void writes(bool send, uint32_t seed) {
    std::mt19937 random(seed);
    if (send)
      EXPECT_TRUE(volume_.write(0, 1024, random));
    else
      volume_.fill(0, 1024, random);
  }

  zktest::HostVolume volume_;
  zktest::TempDir dir_{"zknrd-resent"};
};

TEST_F(ResentConfig, AMemberWaitingForItsRebuildKeepsWaiting) {
  earlier_run([&] {
    boot_kept();
    volume_.make(sim(), "5", "0,1,2", 64, "8M");
    writes(true, 1);
    EXPECT_EQ(run("fail 1"), "failed D001\n");
    writes(true, 2);
  });

  boot_kept();
  ASSERT_TRUE(volume_.attach(sim(), 0));
  logical_data* ld = volume_.ld();
  ASSERT_EQ(ld->volume_state, VOL_STATE_NEEDS_REBUILD);
  ASSERT_EQ(ld->unit_drive_state[1], DRIVE_REBUILDING);

  voltest::Bytes buffer = sense_config(0);
  ASSERT_EQ(buffer.size(), 372u);
  zkhost::BmicResult r = bmic(0x51, 0, buffer);
  ASSERT_TRUE(r.ok()) << r.rc << " " << int(r.command_status);
  EXPECT_EQ(ld->unit_drive_state[1], DRIVE_REBUILDING);
  EXPECT_EQ(ld->volume_state, VOL_STATE_NEEDS_REBUILD);
  EXPECT_NE(run("volumes").find("state NEEDS_REBUILD"), std::string::npos) << run("volumes");
  ASSERT_TRUE(volume_.attach(sim(), 0));
  writes(false, 2);
  EXPECT_TRUE(volume_.reads_back(0, 1024)) << "the member's stale blocks are not read";
}

}  // namespace
