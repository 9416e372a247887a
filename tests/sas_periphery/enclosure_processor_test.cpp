// The SAS board with the expander's enclosure processor fitted, as a host
// meets it: discovery finds the processor (an enclosure-services device
// behind the expander), says so, and disables every device; the controller
// keeps running and answers, with no drive, volume or enclosure behind it.
// Without the processor the same machine brings its drives up.
#include <gtest/gtest.h>

#include <string>

#include "core/drive_params.h"
#include "encl/encl_services.h"
#include "pal/palmgr.h"
#include "support/sim_fixture.h"

namespace {

class SasEnclosureProcessor : public zktest::SimTest {
 protected:
  void start(bool processor) {
    raidstack_sob_logging = 1;
    zkhost::SimOptions o = zktest::memory_machine("sas", false);
    o.machine.drives = 2;
    o.machine.drive_size = 64ull << 20;
    o.machine.sas.topology.enclosure = processor;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
};

TEST_F(SasEnclosureProcessor, DisablesEveryDevice) {
  start(true);
  EXPECT_TRUE(klog_has("Disabled all devices because Expander detected !!!"));
  // Nothing behind the controller: no drive, no box, hot-plug events off.
  {
    zkplat::KernelEntry in;
    for (u32 d = 0; d < 32; ++d) {
      EXPECT_EQ(drive_params[d].drive_present, 0) << d;
      EXPECT_EQ(drive_params[d].non_disk_device_present, 0) << d;
    }
    for (u32 b = 0; b < 16; ++b) EXPECT_EQ(sas_enclosure[b].in_use, 0) << b;
  }
  EXPECT_EQ(disable_hot_plug_events, 1);
  // The host finds only the controller; a volume cannot be made.
  EXPECT_FALSE(has(run("drives"), " present ")) << run("drives");
  std::string create = run("create 0 8,9 16M");
  EXPECT_FALSE(has(create, "created U00")) << create;
  EXPECT_FALSE(has(run("volumes"), "U00")) << run("volumes");
  // The controller still answers its own commands.
  EXPECT_TRUE(has(console("bmic id_ctlr"), "status=0x00")) << console("bmic id_ctlr");
}

TEST_F(SasEnclosureProcessor, WithoutItTheDrivesComeUp) {
  start(false);
  EXPECT_FALSE(klog_has("Disabled all devices"));
  EXPECT_TRUE(has(run("drives"), "D008 present ")) << run("drives");
  EXPECT_TRUE(has(run("create 0 8,9 16M"), "created U00"));
}

}  // namespace
