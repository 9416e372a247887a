// The default machine brought up: every drive found and identified before
// the host is let in.
#include <string>

#include "cli/uart.h"
#include "core/drive_params.h"
#include "pal/palmgr.h"
#include "support/sim_fixture.h"
#include "tasks/disk_discovery.h"
#include "tasks/parse_task.h"

namespace {

class DefaultMachine : public zktest::SimTest {};

TEST_F(DefaultMachine, DebugDump) {
  raidstack_sob_logging = 1;
  ASSERT_EQ(boot(zktest::memory_machine("ahci", false, 50)), 0);
  ASSERT_TRUE(boot_commands_done());
  for (unsigned d = 0; d < 4; ++d) {
    const drive_parms& p = drive_params[d];
    printf("D%u present %u nondisk %u reason %u inq0 %02x valid %u vendor %.8s product %.16s serial %.40s cap %llu usable %llu bs %u wce %u changeable %u was %u qd %u/%u/%u key %s\n",
           d, p.drive_present, p.non_disk_device_present, p.init_failure_reason, p.inquiry_data[0], p.inquiry_valid,
           (const char*)p.inquiry_data + 8, (const char*)p.inquiry_data + 16, (const char*)p.serial_number,
           (unsigned long long)p.capacity, (unsigned long long)p.usable_blocks, p.block_size, p.write_cache_is_enabled,
           p.write_cache_changeable, p.write_cache_was_enabled, p.qdepth_limit, p.wcd_queue_depth_limit,
           p.wce_queue_depth_limit, (const char*)p.drive_key_name);
  }
  for (const auto& l : kernel().klog().tail(400)) printf("| %s\n", l.c_str());
}

}  // namespace
