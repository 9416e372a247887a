// Drive LEDs on the carriers of the board's own I2C backplane, on a booted
// AHCI machine: the LED register (3) of each bay's carrier as volumes are
// made, drives blinked, failed, rebuilt onto a spare, and a volume without
// redundancy asks that its drives stay in.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bkgnd/rebuild_services.h"
#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "machine/machine.h"
#include "parse/event_log.h"
#include "support/as_task.h"
#include "tasks/task.h"
#include "support/cache_fixture.h"
#include "support/eventually.h"

namespace {

class CarrierLeds : public zktest::CacheModuleTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.i2c_backplane = true;
    o.machine.drives = 4;
    o.klog_echo = false;
    ASSERT_EQ(boot_with(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // A volume, with the surface scan off.
  void create(const std::string& words) {
    ASSERT_EQ(run("create " + words).rfind("created U00\n", 0), 0u);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  }
  // Register 3 of the carrier in bay 1-4 of side 1.
  uint8_t led(int bay) {
    uint8_t v = 0;
    asic().with_i2c([&](zksim::I2cEngine&) {
      v = sim().machine().carrier(0, bay - 1)->regs()[3];
      return 0;
    });
    return v;
  }
};

TEST_F(CarrierLeds, MembersBlinkingAndFailedDrives) {
  create("5 0,1,2 64M");
  EXPECT_EQ(led(1), 0x10);
  EXPECT_EQ(led(2), 0x10);
  EXPECT_EQ(led(3), 0x10);
  EXPECT_EQ(led(4), 0x00) << "unassigned";
  ASSERT_EQ(run("blink 0 50"), "blinking\n");
  EXPECT_EQ(led(1), 0x18);
  ASSERT_EQ(run("skip 6"), "ok\n");
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return led(1) == 0x10; })) << int(led(1));
  ASSERT_EQ(run("fail 1"), "failed D001\n");
  EXPECT_EQ(led(2), 0x01);
  // The other members may not be removed now: the volume has no
  // redundancy left.
  EXPECT_EQ(led(1), 0x30);
  // A failed drive located: failed and locate.
  ASSERT_EQ(run("blink 1 50"), "blinking\n");
  EXPECT_EQ(led(2), 0x09);
}

TEST_F(CarrierLeds, ASpareBeingRebuiltShowsItUntilTheRebuildEnds) {
  create("5 0,1,2 64M");
  run("spare 0 3");
  run("latency 3 2000");
  ASSERT_EQ(run("fail 1"), "failed D001\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return (led(4) & 0x40) != 0; }, 60000)) << int(led(4));
  EXPECT_EQ(rebuild_running, 1);
  EXPECT_EQ(led(4), 0x50);
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return rebuild_running == 0; }, 120000));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return led(4) == 0x10; })) << int(led(4));
}

TEST_F(CarrierLeds, MembersOfAVolumeWithoutRedundancyMayNotBeRemoved) {
  create("0 0,1 64M");
  EXPECT_EQ(led(1), 0x30);
  EXPECT_EQ(led(2), 0x30);
  EXPECT_EQ(led(3), 0x00);
}

// A drive of box 0 overheats (as the hourly drive poll finds it): the
// enclosure pass flags the box and raises the temperature event; cooled,
// the pass polls the drive again (the box's flag makes it poll drives not
// looked at for a minute) and the box is clear again.
TEST_F(CarrierLeds, AnOverheatedDriveFlagsItsBox) {
  auto events = [](u16 detail) {
    u32 n = 0;
    for (u32 i = 0; i < EVENT_RING_SLOTS; ++i) {
      const event_record& r = event_ring[i].record;
      if (r.sequence && r.event_class == 3 && r.subclass == 0 && r.detail == detail) ++n;
    }
    return n;
  };
  ASSERT_TRUE(zktest::run_as_task(kernel(), TASK_BKGND, [] {
    OS_global_lock_guard g;
    drive_params[1].overheated = 1;
  }, "overheat"));
  ASSERT_EQ(run("skip 62"), "ok\n");
  EXPECT_EQ(events(0), 1u);
  EXPECT_EQ(sas_enclosure[0].flags, ENCL_FLAG_DRIVE_OVERHEATED);
  EXPECT_NE(run("console show box_info").find("Box 0\n    Flags: 0x2\n"), std::string::npos);
  run("drive 1 temp 30 60");
  ASSERT_EQ(run("skip 62"), "ok\n");
  ASSERT_EQ(run("skip 62"), "ok\n");
  EXPECT_EQ(events(2), 1u);
  EXPECT_EQ(sas_enclosure[0].flags, 0);
  EXPECT_NE(run("console show box_info").find("Box 0\n    Flags: 0x0\n"), std::string::npos);
}

}  // namespace
