// A host VERIFY whose read waits on a drive that never answers, then the
// module is unloaded: the stop wakes the PARSE task inside the verify while
// the read is still with the adapter. The verify must leave that read, its
// buffer and its request alone (the drive may still answer into them), must
// not report the range verified, and the unload must end without a lockup
// or a fatal stop.
#include "support/released.h"
#include "support/stop_fixture.h"

namespace {

class StopDuringVerify : public zktest::StopTest {};

TEST_F(StopDuringVerify, AVerifyCutShortIsNotReportedGoodNorLocksUp) {
  ASSERT_NO_FATAL_FAILURE(raid0_over_two_drives());

  // Both members hang on every command, again after each COMRESET the
  // timeout ladder sends.
  zksim::SataDevice* drives[] = {sim().machine().sata_device(0), sim().machine().sata_device(1)};
  for (zksim::SataDevice* d : drives) d->hang();

  // VERIFY(10) of blocks 0-255; the host waits without a time limit.
  send({0x2F, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, DMA_NONE, 0);
  bool hung = false;
  for (int i = 0; i < 20000 && !hung; ++i) {
    hung = drives[0]->hung() || drives[1]->hung();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(hung) << "the verify's read reached a drive";

  unload([&] {
    for (zksim::SataDevice* d : drives) keep_hung(d);
  });
  ASSERT_NO_FATAL_FAILURE(expect_clean_unload());
  // The medium was never read: whatever the host is told, it is not that
  // the verify succeeded.
  ASSERT_TRUE(answered());
  EXPECT_TRUE(reply_->completed);
  EXPECT_NE(reply_->result, 0) << "a verify the stop cut short is reported as good";
  zktest::expect_released(sim());
}

}  // namespace
