// Host commands while idle firmware time passes at a pace: the PARSE task's
// yield between passes gives its tick back at once when nothing else runs,
// so commands sent one after another never wait for idle time to pass.
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/scsi.h"
#include "support/sim_fixture.h"

namespace {

using zktest::memory_machine;
using zktest::SimTest;

class Pace : public SimTest {};

TEST_F(Pace, CommandsOneAfterAnotherDoNotWaitForParseToYieldItsTick) {
  ASSERT_EQ(boot(memory_machine()), 0);
  ASSERT_TRUE(boot_commands_done());
  ASSERT_FALSE(kernel().scsi().hosts().empty());
  Scsi_Host* host = kernel().scsi().hosts()[0];
  // A tick of idle time now takes some three hours of real time.
  kernel().clock().set_scale(1e-6);
  std::atomic<int> answered{0};
  std::thread host_thread([&] {
    for (int i = 0; i < 20; ++i) {
      auto r = kernel().scsi().execute(host, 2, 0, 0, {0x12, 0, 0, 0, 36, 0}, DMA_FROM_DEVICE, {}, 36);
      if (!r.completed || r.result) break;
      ++answered;
    }
  });
  for (int waited = 0; waited < 60'000 && answered < 20; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answered.load(), 20) << "a command waited for idle firmware time to pass at the pace";
  kernel().clock().set_scale(zkplat::Clock::kJump);  // lets a stuck command end
  host_thread.join();
}

}  // namespace
