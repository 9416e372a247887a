// Drive LEDs on the carriers of the board's own I2C backplane, on a booted
// AHCI machine: the LED register (3) of each bay's carrier as volumes are
// made, drives blinked, failed, rebuilt onto a spare, and a volume without
// redundancy asks that its drives stay in.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bkgnd/rebuild_services.h"
#include "machine/machine.h"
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

}  // namespace
