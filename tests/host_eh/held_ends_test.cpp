// What a controller whose SAS adapter was held in reset leaves behind: the
// internal commands the driver gave up on are freed at removal however many
// there were, and commands answered as failed do not act afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

class HeldEnds : public zktest::SimTest {
 protected:
  bool ends_within(const std::function<void()>& f, int firmware_s) {
    return zktest::ends_within(kernel(), f, firmware_s);
  }
  std::string quit_bounded(int firmware_s = 1400) {
    auto said = std::make_shared<std::ostringstream>();
    if (!ends_within([this, said] { sim().shutdown(*said); }, firmware_s)) return "(did not end)";
    return said->str();
  }
};

// Each host read behind the held adapter has the error handler give up on
// a score of its own commands; with reads of two volumes there are more than any fixed
// table holds, and the removal's cache flush, given up last, carries a copy
// of its data. The module still unloads with its heap empty.
TEST_F(HeldEnds, EveryCommandGivenUpIsFreedAtRemoval) {
  zkhost::SimOptions o = zktest::memory_machine("sas", true);
  ASSERT_EQ(boot(o), 0);
  ASSERT_NE(run("create 1 8,9 12M 16").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 1 10,11 12M 16").find("created U01"), std::string::npos);
  run("surface delay 0");
  for (const char* line : {"write 0:0:0:0 0 100 3", "write 0:0:0:1 0 100 4"})
    EXPECT_EQ(run(line), "wrote 100 blocks\n") << line;
  for (const char* line : {"ioc hold-reset on", "ioc restart"}) EXPECT_EQ(run(line), "ok\n") << line;
  for (const char* line : {"check 0:0:0:0 0 100 3", "check 0:0:0:1 0 100 4"})
    EXPECT_NE(run(line).find("error"), std::string::npos) << line;
  // The controller answers the recovery's resets and probes (a reset that
  // cannot quiesce the held reads is answered as failed): the error handler
  // leaves it nothing.
  EXPECT_EQ(kernel().klog().count("not returned after"), 0u);
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
}

// A host write behind the held adapter has the error handler give up on
// its commands; the controller returns them only once the adapter is let
// out of reset and the write has reached a slow member. A listing asked at
// once after the release waits for that instead of being refused as if the
// controller did not answer.
TEST_F(HeldEnds, TheControllerAnswersOnceTheAdapterIsLetOut) {
  zkhost::SimOptions o = zktest::memory_machine("sas", true);
  o.machine.drives = 7;
  ASSERT_EQ(boot(o), 0);
  ASSERT_NE(run("create n-way 12,14,8 4M 128").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 5+1 9,14,13,11,8,12 4M 32").find("created U01"), std::string::npos);
  run("surface delay 0");
  for (const char* line : {"ioc hold-reset on", "ioc restart"}) EXPECT_EQ(run(line), "ok\n") << line;
  EXPECT_NE(run("write 0:0:0:1 4899 1789 1").find("error"), std::string::npos);
  for (const char* line : {"latency 13 5000", "ioc hold-reset off"}) EXPECT_EQ(run(line), "ok\n") << line;
  const std::string volumes = run("volumes");
  EXPECT_NE(volumes.find("U00 RAID n-way drives 12,14,8 "), std::string::npos) << volumes;
  EXPECT_NE(volumes.find("U01 RAID 5+1 drives 9,14,13,11,8,12 "), std::string::npos) << volumes;
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
}

// A cached write behind the held adapter holds the controller's management
// commands (a delete waits for the cache to go quiet); those the host gives
// up on still take the driver's places for pass-throughs until the
// controller returns them, which it does only as time passes after the
// release. With every place taken, a listing asked at once after the
// release waits for one instead of being refused as if the controller did
// not answer.
TEST_F(HeldEnds, ACommandWaitsForAPlaceTakenByCommandsGivenUp) {
  zkhost::SimOptions o = zktest::memory_machine("sas", true);
  o.machine.drives = 5;
  ASSERT_EQ(boot(o), 0);
  ASSERT_NE(run("create 1+0 9,11,12,8 24M 16").find("created U00"), std::string::npos);
  run("surface delay 0");
  for (const char* line : {"ioc hold-reset on", "ioc restart"}) EXPECT_EQ(run(line), "ok\n") << line;
  EXPECT_NE(run("write 0:0:0:0 27544 1813 1").find("error"), std::string::npos);
  // Ten commands given up: as many as the driver lets be in progress.
  EXPECT_NE(run("delete 1").find("error: the controller does not answer"), std::string::npos);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(run("volumes"), "error: the controller does not answer\n") << i;
  EXPECT_EQ(run("ioc hold-reset off"), "ok\n");
  const std::string volumes = run("volumes");
  EXPECT_NE(volumes.find("U00 RAID 1+0 drives 9,11,12,8 "), std::string::npos) << volumes;
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
}

// Behind the adapter held past its recovery's time-out, a change the host
// sees in what it reads back (a drive failed, a volume deleted or created,
// a spare) is made and kept; its save gives up. A setting (a controller
// parameter, the surface pass's delay) is refused before it acts.
// Each is answered as done, in its own words and with the firmware's line
// that the save waits for the drives, never as a medium error, and each is
// on the drives once the adapter is back.
TEST_F(HeldEnds, ChangesKeptBehindAHeldAdapterAreAnsweredDoneAndSavedLater) {
  zktest::TempDir dir("zknrd-held-ends");
  ASSERT_FALSE(dir.path().empty());
  zkhost::SimOptions o = zktest::memory_machine("sas");
  o.machine.drives = 6;
  o.machine.data_dir = dir.path();
  ASSERT_EQ(boot(o), 0);
  ASSERT_NE(run("create 5 8,9,10 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 1 11,12 8M").find("created U01"), std::string::npos);
  run("surface delay 0");
  for (const char* line : {"ioc hold-reset on", "ioc restart", "skip 40"}) EXPECT_EQ(run(line), "ok\n") << line;
  const std::pair<const char*, const char*> rows[] = {
      {"fail 9", "firmware: FAIL_DRIVE done: the configuration is saved once its drives can be reached\nfailed D009\n"},
      {"delete 1", "firmware: SET_CONFIG done: the configuration is saved once its drives can be reached\ndeleted U01\n"},
      {"create 0 13 8M", "firmware: SET_CONFIG done: the configuration is saved once its drives can be reached\ncreated U01\n"},
      {"spare 0 11", "firmware: SET_CONFIG done: the configuration is saved once its drives can be reached\n"},
  };
  for (const auto& [line, answer] : rows) {
    const std::string said = run(line);
    EXPECT_NE(said.find(answer), std::string::npos) << line << ": " << said;
    EXPECT_EQ(said.find("refused"), std::string::npos) << line << ": " << said;
  }
  // Settings are refused before they act instead: their save could only be
  // made at a later start.
  const std::pair<const char*, const char*> settings[] = {
      {"params set rebuild_priority 2",
       "firmware: SET_CTLR_PARAMS refused: the configuration cannot be saved while D008 cannot be reached\n"},
      {"surface delay 7",
       "firmware: SET_SURFACE_DELAY refused: the configuration cannot be saved while D008 cannot be reached\n"},
  };
  for (const auto& [line, answer] : settings) {
    const std::string said = run(line);
    EXPECT_NE(said.find(answer), std::string::npos) << line << ": " << said;
    EXPECT_EQ(said.find("MEDIUM ERROR"), std::string::npos) << line << ": " << said;
  }
  const std::string volumes = run("volumes");
  EXPECT_NE(volumes.find("U00 RAID 5 drives 8,9,10 blocks 32768 strip 128 state NEEDS_REBUILD spare D011 for D009"),
            std::string::npos)
      << volumes;
  EXPECT_NE(volumes.find("U01 RAID 0 drives 13 blocks 16384 "), std::string::npos) << volumes;

  EXPECT_EQ(run("ioc hold-reset off"), "ok\n");
  run("skip 60");
  // The next life on the same drives finds every change.
  std::ostringstream bye;
  EXPECT_EQ(sim().shutdown(bye), 0) << bye.str();
  EXPECT_EQ(bye.str(), "module unloaded\n");
  sim_.reset();
  ASSERT_EQ(boot(o), 0);
  const std::string after = run("volumes");
  EXPECT_NE(after.find("U00 RAID 5 drives 8,9,10 blocks 32768 strip 128 state "), std::string::npos) << after;
  EXPECT_NE(after.find("D011"), std::string::npos) << after;
  EXPECT_NE(after.find("U01 RAID 0 drives 13 blocks 16384 "), std::string::npos) << after;
  EXPECT_EQ(after.find("drives 11,12"), std::string::npos) << after;
  const std::string params = run("params");
  EXPECT_EQ(params.find("rebuild_priority 2\n"), std::string::npos) << params;
  const std::string surface = run("surface");
  EXPECT_EQ(surface.find(" delay 7\n"), std::string::npos) << surface;
}

}  // namespace
