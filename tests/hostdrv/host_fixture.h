// Fixture of the host driver's tests: a booted machine whose configuration
// table carries the values the firmware's bring-up writes, the drive
// adapter's record and SCSI host, and a firmware stand-in for submitted
// commands that the test completes when it chooses.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "halapi/ciss.h"
#include "project_marlow/start.h"
#include "support/sim_fixture.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_cmd.h"
#include "zk_nrd/zknrd_scsi.h"

namespace hosttest {

using zktest::memory_machine;

// The table values of the firmware's bring-up (the boards with the SAS
// adapter offer 255 elements, the AHCI boards 32).
inline void fill_config_table(bool sas) {
  HAL_cfg_table->CmdsOutMax = 1024;
  HAL_cfg_table->Max_SG_Elements = sas ? 255 : 32;
  HAL_cfg_table->TMFSupportFlags = 0x303DF;
}

// Submitted commands, held until the test completes them.
class FirmwareDouble {
 public:
  static FirmwareDouble*& current() {
    static FirmwareDouble* f = nullptr;
    return f;
  }
  // Installs itself as raidstack slot 0.
  void install() {
    current() = this;
    raidstack.submit = [](CommandList_struct* c) { current()->submitted(c); };
  }
  // What to do with a command as it arrives; by default it is held.
  std::function<void(CommandList_struct*)> on_submit;

  std::vector<CommandList_struct*> held() {
    std::lock_guard lk(mu_);
    return {held_.begin(), held_.end()};
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  // Completes a held command as the firmware does: the error record's
  // first 40 bytes, tag bit 1 when the status is not success.
  static void complete(CommandList_struct* c, const ErrorInfo_struct* error = nullptr) {
    u64 tag = (static_cast<u64>(c->TagUpper) << 32) | c->TagLower;
    if (error && error->CommandStatus != 0) {
      auto* host = static_cast<u8*>(OS_GetCissBufferVirtAddr(tag, CISS_BUFFER_ERROR, 0));
      memcpy(host, error, std::min<u32>(c->ErrDescLen, CISS_ERROR_RETURNED));
      c->TagLower |= CISS_TAG_ERROR_BIT;
    }
    ciss_cmd_completion(c);
  }
  void complete_all() {
    std::deque<CommandList_struct*> all;
    {
      std::lock_guard lk(mu_);
      all.swap(held_);
    }
    for (auto* c : all) complete(c);
  }
  CommandList_struct* take_first() {
    std::lock_guard lk(mu_);
    if (held_.empty()) return nullptr;
    auto* c = held_.front();
    held_.pop_front();
    return c;
  }

 private:
  void submitted(CommandList_struct* c) {
    if (on_submit) {
      on_submit(c);
      return;
    }
    std::lock_guard lk(mu_);
    held_.push_back(c);
  }
  std::mutex mu_;
  std::deque<CommandList_struct*> held_;
};

class HostTest : public zktest::SimTest {
 protected:
  using Adjust = std::function<void(zkhost::Simulator&)>;

  // Builds the machine, lets the test change it, fills the configuration
  // table and loads the module.
  int boot_with(const zkhost::SimOptions& o, const Adjust& adjust = {}) {
    raidstack_sob_logging = 1;
    sim_ = std::make_unique<zkhost::Simulator>(o);
    if (adjust) adjust(*sim_);
    fill_config_table(o.machine.board.rfind("sas", 0) == 0);
    return sim_->boot();
  }
  int boot_board(const std::string& board, bool cache = false) { return boot_with(memory_machine(board, cache)); }

  ctlr_info* hba() { return disk_h_ptr; }
  Scsi_Host* shost() { return hba()->scsi_host; }
  zkplat::PciFunction& controller() { return sim().machine().controller(); }

  // Each string appears in the kernel log after the one before it.
  ::testing::AssertionResult in_order(const std::vector<std::string>& wants) {
    auto lines = kernel().klog().lines_since(0);
    size_t at = 0;
    for (const auto& want : wants) {
      while (at < lines.size() && lines[at].text.find(want) == std::string::npos) ++at;
      if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << want;
      ++at;
    }
    return ::testing::AssertionSuccess();
  }
  size_t klog_count(const std::string& text) { return kernel().klog().count(text); }

  // Puts a device in the host's device table, as the scan will.
  void add_device(int bus, int target, int lun, std::initializer_list<u8> lun_address, int devtype = 0) {
    zknrd_scsi_ctlr& t = zknrd_scsi[hba()->ctlr];
    zknrd_scsi_dev& d = t.dev[t.ndevices++];
    d = {};
    d.devtype = devtype;
    d.bus = bus;
    d.target = target;
    d.lun = lun;
    std::copy(lun_address.begin(), lun_address.end(), d.scsi3addr);
  }
};

}  // namespace hosttest
