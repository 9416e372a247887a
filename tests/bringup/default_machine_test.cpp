// The default machine brought up: every drive found and identified, its
// write cache left off until a configuration decides, the host link and
// SAS bandwidth measured, all before the host is let in.
#include <string>
#include <vector>

#include "cli/uart.h"
#include "core/drive_params.h"
#include "machine/machine.h"
#include "pal/palmgr.h"
#include "sata/sata_drive.h"
#include "support/sim_fixture.h"
#include "tasks/disk_discovery.h"
#include "tasks/parse_task.h"

namespace {

class DefaultMachine : public zktest::SimTest {
 protected:
  // Position of the first kernel-log line holding the text, or -1.
  long line_of(const std::string& text) {
    std::vector<std::string> lines = kernel().klog().tail(100000);
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return long(i);
    return -1;
  }
};

TEST_F(DefaultMachine, EveryDriveIsIdentifiedBeforeTheHostIsLetIn) {
  raidstack_sob_logging = 1;
  zkhost::SimOptions o = zktest::memory_machine("ahci");
  o.machine.controller_link = {2, 4, false};  // x4 at 5.0 GT/s
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(boot_commands_done());
  const uint64_t blocks = o.machine.drive_size / 512;
  ASSERT_EQ(sim().machine().drive_count(), 4);
  for (unsigned d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    const drive_parms& p = drive_params[d];
    EXPECT_EQ(p.drive_present, 1);
    EXPECT_EQ(p.init_failure_reason, 0);
    EXPECT_EQ(p.inquiry_valid, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.inquiry_data + 16), 15), "ZKSIM SATA DISK");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.serial_number), 12), "ZKSIMDRV000" + std::to_string(d));
    EXPECT_EQ(p.capacity, blocks);
    EXPECT_EQ(p.block_size, 512u);
    EXPECT_EQ(p.usable_blocks, blocks - DRIVE_RESERVED_BLOCKS);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(p.drive_key_name)).find("ZKSIMDRV000" + std::to_string(d)),
              std::string::npos);
    EXPECT_TRUE(PALMGR.PALDeviceInfo[d].DevFlags & PAL_DEVFLAG_NCQ);
    EXPECT_EQ(p.wcd_queue_depth_limit, 32);
    EXPECT_EQ(p.wce_queue_depth_limit, 16);
    // The write cache the drive came with is noted and turned off; without
    // a configuration nothing turns it on again.
    EXPECT_EQ(p.write_cache_was_enabled, 1);
    EXPECT_EQ(p.write_cache_is_enabled, 0);
    zksim::SataDrive* s = sim().machine().sata_drive(sim().machine().drive_port(int(d)));
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->write_cache());
  }
  EXPECT_EQ(drive_params[4].drive_present, 0);
  EXPECT_EQ(startup_discovery_complete, 1);
  EXPECT_EQ(pci_bandwidth_MBs, 1600u);
  EXPECT_EQ(sas_bandwidth_MBs, 4u * 498);

  // The start-up lines, in their order, and all before the host registers.
  const char* lines[] = {"Starting protocol device 0 scan device...",
                         "PASSED: Protocol device 0 scan device",
                         " lanes=4 rate=5.0 GT/s (2000 MB/sec) de-emphasis=-6.0dB",
                         "pci_bandwidth_MBs = 1600",
                         "sas_bandwidth_MBs = 1992",
                         "memory_bandwidth_MBs = 0",
                         "registering poll handler"};
  long pci = line_of(" lanes=4 rate=5.0 GT/s");
  ASSERT_GE(pci, 0);
  EXPECT_EQ(kernel().klog().tail(100000)[size_t(pci)].find("PCI device rev=0x"), 0u);
  long last = -1;
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    long at = line_of(text);
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_EQ(line_of("failed to complete spinup"), -1) << "SATA drives are ready at once";
}

}  // namespace
