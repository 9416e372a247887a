// A simulator command for the write cache's tests: a SATA drive that ends
// the reads or writes of a block range with an ATA error of the test's
// choice, which the firmware sees as the sense the error translates to
// (0x20, medium changed, is a unit attention: a failed write that does not
// fail the drive).
#include <cstdlib>
#include <ostream>
#include <string>

#include "drive_names.h"
#include "number.h"
#include "sata/sata_device.h"
#include "simulator.h"

namespace zkhost {

namespace {

const SimCommand ata_error_cmd(
    "ata-error",
    "ata-error DRIVE read|write|any LBA COUNT ERROR: the SATA drive ends every such command whose "
    "first block lies in [LBA, LBA + COUNT) with ATA status 0x41 and error register ERROR, until `clear DRIVE`",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      const char* usage = "error: usage: ata-error DRIVE read|write|any LBA COUNT ERROR(1-255)\n";
      uint64_t port, lba, count, error;
      if (a.size() != 6 || !number(a[1], &port) || !number(a[3], &lba) || !number(a[4], &count) || !count ||
          !number(a[5], &error) || !error || error > 0xFF || (a[2] != "read" && a[2] != "write" && a[2] != "any")) {
        out << usage;
        return;
      }
      auto place = present_drive_place(sim, a[1], out);
      if (!place) return;
      zksim::SataDevice* dev = sim.machine().sata_device(*place);
      if (!dev) {
        out << "error: no SATA drive on port " << a[1] << "\n";
        return;
      }
      zksim::FailRule rule;
      rule.status = 0x41;
      rule.error = static_cast<uint8_t>(error);
      rule.count = -1;
      rule.lba = lba;
      rule.lba_count = count;
      rule.direction = a[2] == "read" ? 1 : a[2] == "write" ? 2 : 0;
      dev->fail(rule);
      out << "ok\n";
    });

}  // namespace

}  // namespace zkhost
