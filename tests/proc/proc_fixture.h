// Fixture of the proc-entry and teardown tests: a booted machine, the drive
// adapter's record, devices put in the host's device table as the scan
// will, and a look at what the console printed without taking it from the
// console log's reader.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cli/uart.h"
#include "support/sim_fixture.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_proc.h"
#include "zk_nrd/zknrd_remove.h"
#include "zk_nrd/zknrd_scsi.h"

namespace proctest {

inline constexpr const char* kProcPath = "driver/zknrd/zknrd0";

// The console log from a mark on, read without consuming it.
class ConsoleLog {
 public:
  ConsoleLog() : total_(sob.total_written), offset_(sob.write_offset) {}
  std::string since() const {
    uint32_t n = std::min(sob.total_written - total_, sob.size);
    std::string out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<char>(sob.buffer[(offset_ + i) % sob.size]));
    return out;
  }

 private:
  uint32_t total_, offset_;
};

class ProcTest : public zktest::SimTest {
 protected:
  ctlr_info* hba() { return disk_h_ptr; }
  Scsi_Host* shost() { return hba()->scsi_host; }
  pci_dev* controller_pdev() { return sim().machine().controller().kdev(); }
  pci_dev* cache_pdev_of_machine() { return sim().machine().cache_module()->kdev(); }
  size_t klog_count(const std::string& text) { return kernel().klog().count(text); }

  // Appends a device to the host's device table, as the scan will.
  zknrd_scsi_dev& add_device(int target, int lun, std::initializer_list<u8> lun_address, int devtype, u8 raid_level,
                             const char* model) {
    zknrd_scsi_ctlr& t = zknrd_scsi[hba()->ctlr];
    zknrd_scsi_dev& d = t.dev[t.ndevices++];
    d = {};
    d.devtype = devtype;
    d.target = target;
    d.lun = lun;
    std::copy(lun_address.begin(), lun_address.end(), d.scsi3addr);
    d.raid_level = raid_level;
    memset(d.model, ' ', sizeof d.model);
    memcpy(d.model, model, std::min(strlen(model), sizeof d.model));
    return d;
  }

  // Writes text to the proc entry as a process does; the handler's result.
  int write_proc(const std::string& text) { return kernel().procfs().write(kProcPath, text).value_or(-9999); }
};

}  // namespace proctest
