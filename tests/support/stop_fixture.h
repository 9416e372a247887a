// The fixture of tests that unload the module while a drive holds a
// command: a RAID 0 volume over two SATA drives seen by the host, a host
// command sent on a thread of its own, and the unload run on another (a
// lockup parks the thread that made it) while the drives are kept hung.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/dma.h"
#include "project_marlow/lockup.h"
#include "sata/sata_device.h"
#include "support/sim_fixture.h"
#include "zkplat/kernel.h"

namespace zktest {

class StopTest : public SimTest {
 protected:
  // Boots two drives, makes the volume and finds it as the host sees it.
  void raid0_over_two_drives() {
    zkhost::SimOptions o = memory_machine("ahci", false, 200);
    o.machine.drives = 2;
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
    std::string created = run("create 0 0,1 16M");
    ASSERT_EQ(created.rfind("created U00\n", 0), 0u) << created;
    for (Scsi_Host* h : kernel().scsi().hosts())
      for (const auto& d : kernel().scsi().device_list(h))
        if (d.channel == 0 && d.type == 0) {
          host_ = h;
          volume_ = d;
        }
    ASSERT_NE(host_, nullptr) << "the host sees the volume";
  }

  // Sends a command to the volume; the host waits without a time limit.
  void send(std::vector<uint8_t> cdb, dma_data_direction direction, uint32_t length) {
    std::thread([k = &kernel(), h = host_, v = volume_, a = answered_, r = reply_, cdb, direction, length] {
      *r = k->scsi().execute(h, v.channel, v.id, v.lun, cdb, direction, {}, length, length ? 1 : 0, 0);
      a->store(true);
    }).detach();
  }

  // Unloads the module, running `meanwhile` every millisecond (to keep
  // drives hung) until the unload ends or the firmware stops fatally.
  void unload(const std::function<void()>& meanwhile) {
    std::thread([s = sim_.get(), u = unloaded_, said = said_] {
      std::ostringstream out;
      s->shutdown(out);
      *said = out.str();
      u->store(true);
    }).detach();
    for (int i = 0; i < 60000 && !unloaded_->load() && !kernel().fatal().happened(); ++i) {
      meanwhile();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The unload ended cleanly: no fatal stop, no lockup.
  void expect_clean_unload() {
    ASSERT_FALSE(kernel().fatal().happened()) << kernel().fatal().message();
    ASSERT_TRUE(unloaded_->load());
    EXPECT_EQ(said_->rfind("module unloaded", 0), 0u) << *said_;
    EXPECT_EQ(current_lockup_code, 0u);
    EXPECT_FALSE(klog_has("LOCKUP"));
  }

  // Whether the host's command came back. The unload completes it before
  // it ends, but the host thread records the reply on its own time, so
  // this waits (up to 10 s) for that thread instead of racing it.
  bool answered() {
    for (int i = 0; i < 10000 && !answered_->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return answered_->load();
  }

  // Hangs a drive again once a COMRESET has freed it.
  static void keep_hung(zksim::SataDevice* d) {
    if (!d->hung() && !d->hang_armed()) d->hang();
  }

  Scsi_Host* host_ = nullptr;
  zkplat::ScsiDeviceInfo volume_{};
  std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<zkplat::ScsiResult> reply_ = std::make_shared<zkplat::ScsiResult>();
  std::shared_ptr<std::atomic<bool>> unloaded_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::string> said_ = std::make_shared<std::string>();
};

}  // namespace zktest
