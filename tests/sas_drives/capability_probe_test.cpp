// What the parity initialisation's capability probe learns from a SAS disk
// of the model: it lists WRITE SAME and UNMAP, and its READ CAPACITY (16)
// says that provisioning is on and that unmapped blocks read zeros, so a
// model the qualification rows name may take both.
#include <gtest/gtest.h>

#include <cstring>

#include "bkgnd/bkgnd.h"
#include "bkgnd/rpi.h"
#include "core/drive_params.h"
#include "kernel/sched.h"
#include "sas_drives_fixture.h"
#include "support/as_task.h"
#include "tasks/task.h"

namespace sasdrives {
namespace {

class CapabilityProbe : public SasDrivesTest {
 protected:
  void TearDown() override {
    if (sim_ && !kernel().fatal().happened()) {
      zkplat::KernelEntry in;
      rpi_unmap_models[0] = {nullptr, nullptr};
      rpi_write_same_models[0] = {nullptr, nullptr};
    }
    SasDrivesTest::TearDown();
  }
};

TEST_F(CapabilityProbe, AListedSasDiskOfTheModelMayUnmapAndWriteSame) {
  ASSERT_NO_FATAL_FAILURE(start(machine({}, 1, 48ull << 20)));
  ASSERT_EQ(run("background suspend"), "background suspended\n");
  const int d = drive_of(0);
  ASSERT_GE(d, 0);
  {
    zkplat::KernelEntry in;
    rpi_unmap_models[0] = {"ZKS-SAS", "0000"};
    rpi_write_same_models[0] = {"ZKS-SAS", "0000"};
    drive_record(static_cast<u32>(d))->support_flags = 0;
  }
  EXPECT_TRUE(zktest::run_as_task(kernel(), TASK_BKGND, [&] { RPI_check_drive_capability(static_cast<u32>(d)); },
                                  "probe-test"));
  EXPECT_EQ(drive_record(static_cast<u32>(d))->support_flags & 3, 3u)
      << "bit 0 write same, bit 1 unmap (with provisioning and zeros after unmap)";
}

}  // namespace
}  // namespace sasdrives
