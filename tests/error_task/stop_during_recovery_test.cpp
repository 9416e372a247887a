// A host read whose drive stops answering goes to the ERROR task, which
// retries it on the same drive; the drive hangs again and the module is
// unloaded while the task waits for that retry. The stop wakes the task
// with the retry still out: the task must not take the retry's empty reply
// for a good one (the host would be told its read succeeded with no data),
// must not fail the drive for a command it never got an answer to, and the
// unload must end without a lockup or a fatal stop.
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "parse/error_task.h"
#include "parse/recover_internal.h"
#include "project_marlow/lockup.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "sata/sata_device.h"
#include "support/released.h"
#include "support/sim_fixture.h"
#include "zkplat/kernel.h"

namespace {

class StopDuringRecovery : public zktest::SimTest {};

TEST_F(StopDuringRecovery, ARetryCutShortIsNotTakenForAGoodReadNorFailsTheDrive) {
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

  zksim::SataDevice* drive = sim().machine().sata_device(1);
  drive->hang();

  // READ(10) of the first 64 blocks of the second strip, on the second
  // member.
  logical_data* unit = get_logical_data(0);
  ASSERT_NE(unit, nullptr);
  const uint32_t strip = unit->distribution_factor;
  ASSERT_LT(strip, 0x10000u);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto reply = std::make_shared<zkplat::ScsiResult>();
  std::thread([k = &kernel(), host, volume, answered, reply, strip] {
    std::vector<uint8_t> cdb = {0x28, 0, 0, 0, static_cast<uint8_t>(strip >> 8), static_cast<uint8_t>(strip), 0, 0, 64, 0};
    *reply = k->scsi().execute(host, volume.channel, volume.id, volume.lun, cdb, DMA_FROM_DEVICE, {}, 64 * 512, 1, 0);
    answered->store(true);
  }).detach();

  // The drive hangs again after each COMRESET, until the ERROR task waits
  // on a retry of its own that the drive holds.
  bool waiting = false;
  for (int i = 0; i < 30000 && !waiting && !answered->load(); ++i) {
    if (!drive->hung() && !drive->hang_armed()) drive->hang();
    waiting = active_recover_request && __atomic_load_n(&recover_logical->physical_count, __ATOMIC_ACQUIRE) != 0 &&
              drive->hung();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waiting) << "the ERROR task waits on its retry";

  auto unloaded = std::make_shared<std::atomic<bool>>(false);
  auto said = std::make_shared<std::string>();
  std::thread([s = sim_.get(), unloaded, said] {
    std::ostringstream out;
    s->shutdown(out);
    *said = out.str();
    unloaded->store(true);
  }).detach();
  for (int i = 0; i < 60000 && !unloaded->load() && !kernel().fatal().happened(); ++i) {
    if (!drive->hung() && !drive->hang_armed()) drive->hang();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ASSERT_FALSE(kernel().fatal().happened()) << kernel().fatal().message();
  ASSERT_TRUE(unloaded->load());
  EXPECT_EQ(said->rfind("module unloaded", 0), 0u) << *said;
  EXPECT_EQ(current_lockup_code, 0u);
  EXPECT_FALSE(klog_has("LOCKUP"));
  EXPECT_FALSE(klog_has("Fail device: D001")) << "a retry never answered says nothing of the drive";
  // Whatever the host is told, it is not that its read succeeded.
  if (answered->load()) {
    EXPECT_FALSE(reply->completed && reply->result == 0);
  }
  zktest::expect_released(sim());
}

}  // namespace
