// Drives behind the SAS adapter that misbehave: a hung read ended by an
// abort of it (TASK_TERMINATED before the task-management reply), a
// task-management request that is never answered (the watchdog resets the
// IOC and I/O goes on), a drive pulled and put back, and bad topology
// events. (A media error a RAID 5 read regenerates: adapter_faults_test.)
#include <algorithm>

#include "sas_drives_fixture.h"
#include "support/volume_system.h"
#include "zkplat/threads.h"

namespace sasdrives {
namespace {

class Faults : public SasDrivesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start(machine()));
    ASSERT_NO_FATAL_FAILURE(volume_.make(sim(), "5", "8,9,10,11", 128, "8M"));
    // No surface pass: the only drive requests are the ones a test sends.
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    at_ = volume_.address();
  }
  std::vector<std::string> tm_log() { return ioc().tm_log(); }
  zktest::HostVolume volume_;
  std::string at_;
};

TEST_F(Faults, AHungReadIsAbortedAndEndsTaskTerminated) {
  EXPECT_EQ(run("write " + at_ + " 0 1024 5"), "wrote 1024 blocks\n");
  ASSERT_EQ(run("hang 9"), "ok\n");
  // Blocks 128-255 are bay 1's first strip.
  EXPECT_EQ(run("check " + at_ + " 128 64 5"), "check ok 64 blocks\n");
  uint16_t h = ioc().bay_status(1).handle;
  bool aborted = false;
  for (const auto& l : tm_log()) aborted = aborted || l.rfind("tm 1 " + hex(h) + " ", 0) == 0;
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(klog_has("PLErr=48"));
  EXPECT_FALSE(ioc().bay_status(1).hung);
}

TEST_F(Faults, AnUnansweredAbortEndsInAResetAndIoGoesOn) {
  EXPECT_EQ(run("write " + at_ + " 0 1024 6"), "wrote 1024 blocks\n");
  ASSERT_EQ(run("hang 9"), "ok\n");
  ASSERT_EQ(run("tm 9 silent"), "ok\n");
  uint64_t resets = ioc().status().hard_resets;
  EXPECT_EQ(run("check " + at_ + " 128 64 6"), "check ok 64 blocks\n");
  EXPECT_TRUE(klog_has("PAL Shim: WD Timer - TM timeout"));
  EXPECT_GT(ioc().status().hard_resets, resets);
  EXPECT_EQ(adapter()->recovery_state, 0);
  EXPECT_EQ(run("check " + at_ + " 0 1024 6"), "check ok 1024 blocks\n");
}

TEST_F(Faults, APulledDriveIsResetAndRemovedAndComesBackAtItsIndex) {
  int index = map_index(2);
  uint16_t h = ioc().bay_status(2).handle;
  ASSERT_EQ(run("pull 10"), "ok\n");
  run("skip 12");
  EXPECT_TRUE(klog_has("PAL Shim: device remove received DH: " + hex(h)));
  auto log = tm_log();
  auto reset = std::find(log.begin(), log.end(), "tm 3 " + hex(h));
  auto removed = std::find(log.begin(), log.end(), "remove " + hex(h));
  EXPECT_NE(reset, log.end());
  EXPECT_NE(removed, log.end());
  EXPECT_LT(reset, removed);
  EXPECT_FALSE(ioc().bay_status(2).present);
  EXPECT_EQ(adapter()->map[index].dev_handle, 0);
  // The volume's I/O completes without it.
  EXPECT_EQ(run("write " + at_ + " 0 600 8"), "wrote 600 blocks\n");
  EXPECT_EQ(run("check " + at_ + " 0 600 8"), "check ok 600 blocks\n");
  // The hot-plug handling takes the drive out of the configuration.
  EXPECT_NE(run("drives").find("D010 absent"), std::string::npos) << run("drives");
  EXPECT_NE(run("volumes").find("DEGRADED"), std::string::npos) << run("volumes");

  ASSERT_EQ(run("insert 10"), "ok\n");
  run("skip 12");
  uint16_t again = ioc().bay_status(2).handle;
  EXPECT_EQ(klog_count("PAL Shim: Target added DH: " + hex(again)), again == h ? 2u : 1u);
  EXPECT_EQ(map_index(2), index);
}

TEST_F(Faults, ASataDriveMovedToAnotherBayKeepsItsIndex) {
  sim_.reset();
  ASSERT_NO_FATAL_FAILURE(start(machine({3}, 4)));
  int index = map_index(3);
  ASSERT_EQ(run("pull 11"), "ok\n");
  run("skip 12");
  ASSERT_EQ(run("insert 17 11"), "ok\n");
  run("skip 12");
  EXPECT_EQ(map_index(9), index);
}

TEST_F(Faults, BadTopologyEventsAreRefused) {
  // More entries than a slot holds, with lengths that agree with the count.
  std::vector<std::pair<uint16_t, uint8_t>> many(31, {0, 4});
  ASSERT_TRUE(ioc().send_topology_event(ioc().expander_handle(), 8, many));
  // A count the lengths do not match.
  ASSERT_TRUE(ioc().send_topology_event(ioc().expander_handle(), 8, {{0, 4}, {0, 4}}, 9));
  EXPECT_TRUE(zktest::eventually(
      kernel(), [&] { return klog_count("PAL Shim: SAS Topo Event wrong length (ignored)") == 2u; }));
  // Nothing else was taken from them: the volume's drives still answer.
  EXPECT_EQ(run("read " + at_ + " 0 16").rfind("read 16 blocks", 0), 0u);
  EXPECT_EQ(adapter()->mapping_pass, 0);
}

TEST_F(Faults, AFortyFirstTaskManagementRequestIsRefused) {
  ASSERT_EQ(run("tm 8 silent"), "ok\n");
  u32 index = static_cast<u32>(map_index(0));
  u32 refused = 0;
  {
    zkplat::KernelEntry in_kernel;
    for (int i = 0; i < 42; ++i)
      if (LSI_shim_AbortTaskSet(0, index, 0) == 16) ++refused;
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_TRUE(klog_has("PAL Shim fail TM request - queue full"));
  EXPECT_EQ(adapter()->last_error, static_cast<u32>(LSI_ERR_TM_QUEUE_FULL));
}

}  // namespace
}  // namespace sasdrives
