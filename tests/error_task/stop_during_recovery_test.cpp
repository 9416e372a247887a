// A host read whose drive stops answering goes to the ERROR task, which
// retries it on the same drive; the drive hangs again and the module is
// unloaded while the task waits for that retry. The stop wakes the task
// with the retry still out: the task must not take the retry's empty reply
// for a good one (the host would be told its read succeeded with no data),
// must not fail the drive for a command it never got an answer to, and the
// unload must end without a lockup or a fatal stop.
#include "parse/error_task.h"
#include "parse/recover_internal.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "support/released.h"
#include "support/stop_fixture.h"

namespace {

class StopDuringRecovery : public zktest::StopTest {};

TEST_F(StopDuringRecovery, ARetryCutShortIsNotTakenForAGoodReadNorFailsTheDrive) {
  ASSERT_NO_FATAL_FAILURE(raid0_over_two_drives());

  zksim::SataDevice* drive = sim().machine().sata_device(1);
  drive->hang();

  // READ(10) of the first 64 blocks of the second strip, on the second
  // member.
  logical_data* unit = get_logical_data(0);
  ASSERT_NE(unit, nullptr);
  const uint32_t strip = unit->distribution_factor;
  ASSERT_LT(strip, 0x10000u);
  send({0x28, 0, 0, 0, static_cast<uint8_t>(strip >> 8), static_cast<uint8_t>(strip), 0, 0, 64, 0}, DMA_FROM_DEVICE,
       64 * 512);

  // The drive hangs again after each COMRESET, until the ERROR task waits
  // on a retry of its own that the drive holds.
  bool waiting = false;
  for (int i = 0; i < 30000 && !waiting && !answered_->load(); ++i) {
    keep_hung(drive);
    waiting = active_recover_request && __atomic_load_n(&recover_logical->physical_count, __ATOMIC_ACQUIRE) != 0 &&
              drive->hung();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(waiting) << "the ERROR task waits on its retry";

  unload([&] { keep_hung(drive); });
  ASSERT_NO_FATAL_FAILURE(expect_clean_unload());
  EXPECT_FALSE(klog_has("Fail device: D001")) << "a retry never answered says nothing of the drive";
  // Whatever the host is told, it is not that its read succeeded.
  if (answered_->load()) {
    EXPECT_FALSE(reply_->completed && reply_->result == 0);
  }
  zktest::expect_released(sim());
}

}  // namespace
