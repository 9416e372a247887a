// A host VERIFY whose read waits on a drive that never answers, then the
// module is unloaded: the stop wakes the PARSE task inside the verify while
// the read is still with the adapter. The verify must leave that read, its
// buffer and its request alone (the drive may still answer into them), must
// not report the range verified, and the unload must end without a lockup
// or a fatal stop.
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "project_marlow/lockup.h"
#include "sata/sata_device.h"
#include "support/released.h"
#include "support/sim_fixture.h"
#include "zkplat/kernel.h"

namespace {

class StopDuringVerify : public zktest::SimTest {};

TEST_F(StopDuringVerify, AVerifyCutShortIsNotReportedGoodNorLocksUp) {
  zkhost::SimOptions o = zktest::memory_machine("ahci", false, 200);
  o.machine.drives = 2;
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(boot_commands_done());
  std::string created = run("create 0 0,1 16M");
  ASSERT_EQ(created.rfind("created U00\n", 0), 0u) << created;

  Scsi_Host* host = nullptr;
  zkplat::ScsiDeviceInfo volume{};
  for (Scsi_Host* h : kernel().scsi().hosts())
    for (const auto& d : kernel().scsi().device_list(h))
      if (d.channel == 0 && d.type == 0) {
        host = h;
        volume = d;
      }
  ASSERT_NE(host, nullptr) << "the host sees the volume";

  // Both members hang on every command, again after each COMRESET the
  // timeout ladder sends.
  zksim::SataDevice* drives[] = {sim().machine().sata_device(0), sim().machine().sata_device(1)};
  for (zksim::SataDevice* d : drives) d->hang();

  // VERIFY(10) of blocks 0-255; the host waits without a time limit.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto reply = std::make_shared<zkplat::ScsiResult>();
  std::thread([k = &kernel(), host, volume, answered, reply] {
    std::vector<uint8_t> cdb = {0x2F, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0};
    *reply = k->scsi().execute(host, volume.channel, volume.id, volume.lun, cdb, DMA_NONE, {}, 0, 0, 0);
    answered->store(true);
  }).detach();
  bool hung = false;
  for (int i = 0; i < 20000 && !hung; ++i) {
    hung = drives[0]->hung() || drives[1]->hung();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(hung) << "the verify's read reached a drive";

  // The unload runs on a thread of its own: a lockup parks the thread that
  // made it.
  auto unloaded = std::make_shared<std::atomic<bool>>(false);
  auto said = std::make_shared<std::string>();
  std::thread([s = sim_.get(), unloaded, said] {
    std::ostringstream out;
    s->shutdown(out);
    *said = out.str();
    unloaded->store(true);
  }).detach();
  for (int i = 0; i < 60000 && !unloaded->load() && !kernel().fatal().happened(); ++i) {
    for (zksim::SataDevice* d : drives)
      if (!d->hung() && !d->hang_armed()) d->hang();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ASSERT_FALSE(kernel().fatal().happened()) << kernel().fatal().message();
  ASSERT_TRUE(unloaded->load());
  EXPECT_EQ(said->rfind("module unloaded", 0), 0u) << *said;
  EXPECT_EQ(current_lockup_code, 0u);
  EXPECT_FALSE(klog_has("LOCKUP"));
  // The medium was never read: whatever the host is told, it is not that
  // the verify succeeded.
  ASSERT_TRUE(answered->load());
  EXPECT_TRUE(reply->completed);
  EXPECT_NE(reply->result, 0) << "a verify the stop cut short is reported as good";
  zktest::expect_released(sim());
}

}  // namespace
