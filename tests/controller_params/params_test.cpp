// The controller parameters as a tool reads and sets them, on a booted
// RAID 5: the buffer's length byte, a set reaching every member's copy of
// the configuration, an unchanged set leaving every copy as it was, the
// host-prefetch refusal, run-time values stored as sent, and (with the
// cache module) the local memory written before the answer.
#include <gtest/gtest.h>

#include <sstream>

#include "bmic/bmic_fixture.h"
#include "bmic/bmic_services.h"
#include "monitor/mp_store.h"
#include "raid/drive_queue.h"
#include "ris/ris.h"
#include "support/cache_fixture.h"
#include "support/temp_dir.h"

namespace {

using bmictest::Bytes;
using bmictest::Config;

constexpr uint8_t kSetParams = 0x63, kSenseParams = 0x64;
constexpr size_t kRebuildPriority = 14, kHostPrefetch = 17, kQueueDepth = 6, kCommandLimit = 8, kLength = 188;
constexpr size_t kRpOnDisk = ristest::kController + 0x7E;

class Params : public bmictest::BmicTest {
 protected:
  Bytes sense() { return bmic(kSenseParams, 0, {}, 204).data; }
};

TEST_F(Params, SenseGivesTheLengthAndASetReachesEveryMembersCopy) {
  boot_raid5();
  Bytes b = sense();
  ASSERT_EQ(b.size(), 204u);
  EXPECT_EQ(b[kLength], 204);

  std::string out = run("params");
  EXPECT_NE(out.find("length 204\n"), std::string::npos) << out;

  out = run("params set rebuild_priority 8");
  EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
  for (unsigned d : {0u, 1u, 2u}) EXPECT_EQ(copy_on(d)[kRpOnDisk], 8) << "drive " << d;
  EXPECT_EQ(sense()[kRebuildPriority], 8);
}

TEST_F(Params, AnUnchangedBufferLeavesEveryCopyAsItWas) {
  boot_raid5();
  // No surface pass: its first step on the new unit saves the configuration.
  ASSERT_EQ(bmic(0x60, 0, {0, 0}).command_status, 0u);
  auto before = media_snapshot();
  ASSERT_TRUE(bmic(kSetParams, 0, sense()).ok());
  EXPECT_TRUE(media_snapshot() == before);
  // The tool's set without changes is the same command.
  EXPECT_NE(run("params set").find("ok\n"), std::string::npos);
  EXPECT_TRUE(media_snapshot() == before);
}

TEST_F(Params, HostPrefetchCannotBeChangedButTheRestApplies) {
  boot_raid5();
  Bytes b = sense();
  b[kHostPrefetch] = 1;
  b[kRebuildPriority] = 5;
  std::vector<std::string> lines;
  zkhost::BmicResult r = bmic_said(&lines, kSetParams, 0, b);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(said(lines, "Host Prefetch is STILL ENABLED (cannot be changed in this version)")) << joined(lines);
  Bytes after = sense();
  EXPECT_EQ(after[kHostPrefetch], 0);
  EXPECT_EQ(after[kRebuildPriority], 5);
  EXPECT_EQ(copy_on(1)[kRpOnDisk], 5);
}

// A queue depth of 0 (the default) and a command limit of 0 are stored as
// sent; the depth rule gives every drive the default.
TEST_F(Params, RunTimeValuesAreStoredAsSent) {
  boot_raid5();
  Bytes b = sense();
  bmictest::put16(b, kQueueDepth, 0);
  bmictest::put16(b, kCommandLimit, 0);
  ASSERT_TRUE(bmic(kSetParams, 0, b).ok());
  Bytes after = sense();
  EXPECT_EQ(bmictest::le16(after, kQueueDepth), 0u);
  EXPECT_EQ(bmictest::le16(after, kCommandLimit), 0u);
  EXPECT_EQ(max_drive_queue_depth, 0);
  EXPECT_EQ(drive_params[0].qdepth_limit, 32);
  EXPECT_EQ(global_ris->ctlr.elevator_sweep_limit, 0);
}

// With drive_cfg_flags bit 6 a set fails every present drive the
// monitoring data reports as failing.
TEST_F(Params, PredictedFailuresFailTheirDrives) {
  boot_raid5();
  mp_set(1, MP_SMART_ERRORS, 0, 1);
  Bytes b = sense();
  b[125] |= 0x40;
  ASSERT_TRUE(bmic(kSetParams, 0, b).ok());
  EXPECT_NE(run("volumes").find("state DEGRADED"), std::string::npos) << run("volumes");
}

class CacheParams : public zktest::CacheModuleTest {};

// The local image reaches its memory before the command answers, and the
// next start takes the HBA-only bit from it.
TEST_F(CacheParams, NvramFlagsAreWrittenBeforeTheAnswer) {
  zktest::TempDir dir("zk-params");
  zkhost::SimOptions o = zktest::memory_machine("ahci", true);
  o.machine.data_dir = dir.path();
  earlier_run([&] {
    ASSERT_EQ(boot_with(o), 0);
    ASSERT_TRUE(boot_commands_done());
    std::string out = run("params set nvram_flags 0x08");
    EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
    EXPECT_NE(out.find("firmware: Entering dumb-HBA mode"), std::string::npos) << out;
    EXPECT_EQ(run("nvram 7 332 1"), "08\n");
    EXPECT_EQ(run("nvram 7 4428 1"), "08\n");  // the second copy too
  });
  ASSERT_EQ(boot_with(o), 0);
  ASSERT_TRUE(boot_commands_done());
  EXPECT_TRUE(klog_has("NVRAM is configured for dumb-HBA-only mode -- ignoring RIS metadata"));
}

// A local memory that takes no write fails the command with the I2C
// status instead of answering success with the write still pending.
TEST_F(CacheParams, AFailedImageWriteIsReported) {
  ASSERT_EQ(boot_with(zktest::memory_machine("ahci", true)), 0);
  ASSERT_TRUE(boot_commands_done());
  device_faults(0, 0xA4, [](zksim::I2cFaults& f) { f.absent = true; });
  std::string out = run("params set nvram_flags 0x04");
  EXPECT_EQ(out.find("\nok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("refused: command_status 1"), std::string::npos) << out;
  device_faults(0, 0xA4, [](zksim::I2cFaults& f) { f.absent = false; });
  EXPECT_NE(run("params set nvram_flags 0x04").find("ok\n"), std::string::npos);
  EXPECT_EQ(run("nvram 7 332 1"), "04\n");
}

}  // namespace
