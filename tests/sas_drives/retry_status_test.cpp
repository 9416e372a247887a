// A command the drive answers TASK SET FULL while others are out is sent
// again at once; when that attempt succeeds nothing of the first answer may
// stay with it: a completion that still carried TASK SET FULL would leave
// the drive's waiting requests queued, and the host's commands behind them
// would never be answered.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "core/drive_params.h"
#include "raid/drive_queue.h"
#include "sas_drives_fixture.h"
#include "support/eventually.h"
#include "support/volume_system.h"

namespace sasdrives {
namespace {

constexpr uint8_t kTaskSetFull = 0x28;

class RetryStatus : public SasDrivesTest {};

TEST_F(RetryStatus, ASuccessfulRetryAfterTaskSetFullLetsTheQueueMoveOn) {
  ASSERT_NO_FATAL_FAILURE(start(machine({}, 1)));
  zktest::HostVolume v;
  ASSERT_NO_FATAL_FAILURE(v.make(sim(), "0", "8", 64, "8M"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  std::mt19937 random(5);
  ASSERT_TRUE(v.write(0, 96, random));
  // Two commands at a time on the drive: a third waits in its queue.
  ASSERT_EQ(run("params set max_drive_queue_depth 2").find("error"), std::string::npos);
  ASSERT_EQ(drive_params[8].qdepth_limit, 2);

  std::atomic<int> done{0}, good{0};
  std::vector<std::jthread> readers;
  ASSERT_TRUE(ioc().hang(0));
  ASSERT_TRUE(ioc().answer_status(0, kTaskSetFull, 2));
  {
    // The readers are sent behind the test's own entry, one after another
    // (each keeps the machine from its answer to its count, so firmware time
    // cannot run out while the host keeps a reader off its processor),
    // and firmware time moves only in the test's waits: the drive holds the
    // first two, the third waits in the drive's queue, and they are let go
    // long before their time-out.
    zkplat::KernelEntry in;
    for (int i = 0; i < 3; ++i) {
      readers.push_back(zktest::start_inside(kernel(), [&, i] {
        auto r = v.send(zktest::HostVolume::cdb(false, 32u * i, 32), {}, 32);
        if (r.completed && r.result == 0 && r.data.size() == 32u * 512 &&
            std::memcmp(r.data.data(), v.image().data() + 32u * 512 * i, r.data.size()) == 0)
          ++good;
        ++done;
      }));
      kernel().sleep(10);  // lets it in before the next
    }
    EXPECT_TRUE(zktest::eventually(kernel(), [&] {
      return ioc().bay_status(0).held >= 2 && __atomic_load_n(&pdd[8].queued, __ATOMIC_SEQ_CST) != 0;
    }, 1000));
    EXPECT_EQ(ioc().bay_status(0).held, 2);
    EXPECT_EQ(pdd[8].queued, 1u);
    EXPECT_TRUE(ioc().release(0));
  }
  // Both are answered TASK SET FULL, each while the other is out: both are
  // sent again and succeed.
  bool all = zktest::eventually(kernel(), [&] { return done.load() == 3; }, 5000);
  EXPECT_TRUE(all) << "a command stayed queued behind the retried ones";
  // Whatever happened, later commands free what waits, so the readers end.
  for (int i = 0; i < 50 && done.load() < 3; ++i) v.send(zktest::HostVolume::cdb(false, 0, 1), {}, 1);
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 3);
}

}  // namespace
}  // namespace sasdrives
