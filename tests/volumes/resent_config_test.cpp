// A volume's own configuration sent back to it (as a management tool does
// to add a spare or change a label) while a member waits for its rebuild:
// a RAID 5 volume written, one member failed, written again, and the
// machine restarted with the member back, so the load marks it to be
// rebuilt (and its rebuild starts). The buffer SENSE_CONFIG gives, sent as
// SET_CONFIG, keeps the member waiting for the rebuild to end, and the host
// reads what it wrote last. Machines keep their drives in files; each run
// of the controller has a process of its own (the earlier one in a child).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "sata/sata_device.h"
#include "support/temp_dir.h"
#include "support/volume_system.h"
#include "volumes/volumes_fixture.h"

namespace {

class ResentConfig : public voltest::VolumeTest {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // The member marked for its rebuild answers slowly, so that its rebuild
  // (which starts by itself once the machine is up) is still under way.
  void boot_kept(bool slow_member = false) {
    sim_.reset();
    zkhost::SimOptions o = zktest::volume_machine(3);
    o.machine.data_dir = dir_.path();
    sim_ = std::make_unique<zkhost::Simulator>(o);
    if (slow_member) sim().machine().sata_device(1)->set_latency(5000 * 1000000ll);
    ASSERT_EQ(sim_->boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  static bool waiting(u8 state) { return state == VOL_STATE_NEEDS_REBUILD || state == VOL_STATE_REBUILDING; }
  // What the host wrote: the same blocks twice, the second time while
  // member 1 was failed.
  void writes(bool send, uint32_t seed) {
    std::mt19937 random(seed);
    if (send) {
      EXPECT_TRUE(volume_.write(0, 1024, random));
    } else {
      volume_.fill(0, 1024, random);
    }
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

  boot_kept(true);
  ASSERT_TRUE(volume_.attach(sim(), 0));
  logical_data* ld = volume_.ld();
  ASSERT_TRUE(waiting(ld->volume_state)) << int(ld->volume_state);
  ASSERT_EQ(ld->unit_drive_state[1], DRIVE_REBUILDING);

  voltest::Bytes buffer = sense_config(0);
  ASSERT_EQ(buffer.size(), 372u);
  zkhost::BmicResult r = bmic(0x51, 0, buffer);
  ASSERT_TRUE(r.ok()) << r.rc << " " << int(r.command_status);
  EXPECT_EQ(ld->unit_drive_state[1], DRIVE_REBUILDING);
  EXPECT_TRUE(waiting(ld->volume_state)) << int(ld->volume_state);
  EXPECT_NE(run("volumes").find("REBUILD"), std::string::npos) << run("volumes");
  ASSERT_TRUE(volume_.attach(sim(), 0));
  writes(false, 2);
  EXPECT_TRUE(volume_.reads_back(0, 1024)) << "the member's stale blocks are not read";
}

}  // namespace
