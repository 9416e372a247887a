// Changes whose effect the host cannot see from its answer (volumes
// renumbered, a mirror split, an erase or an expand that runs in the
// background), asked while the SAS adapter is held in reset. Once the
// controller has given the adapter up, no configuration save can reach the
// drives: each is refused before it acts, and says why. One that acted
// before that (the adapter in reset, not yet given up) is answered as done
// and saved once the drives are back: the host is never told a change
// failed that then stands.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr auto npos = std::string::npos;

class HeldAdapter : public zktest::SimTest {
 protected:
  zkhost::SimOptions machine() {
    // The cache module's memory lets an expand be asked at all.
    zkhost::SimOptions o = zktest::memory_machine("sas", true);
    o.machine.cache_memory = zktest::kFullModule;
    o.machine.drives = 5;
    o.machine.data_dir = dir_.path();
    return o;
  }
  void boot_two_mirrors() {
    ASSERT_EQ(boot(machine()), 0);
    ASSERT_NE(run("create 1 8,9 16M").find("created U00"), npos);
    ASSERT_NE(run("create 1 10,11 16M").find("created U01"), npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 128 7"), "wrote 128 blocks\n");
    ASSERT_EQ(run("write 0:0:0:1 0 128 8"), "wrote 128 blocks\n");
  }
  void hold_adapter() {
    for (const char* line : {"ioc hold-reset on", "ioc restart"}) ASSERT_EQ(run(line), "ok\n") << line;
  }
  void release_adapter() {
    ASSERT_EQ(run("ioc hold-reset off"), "ok\n");
    run("skip 60");
  }
  // The next life of the controller on the same drives.
  void restart() {
    std::ostringstream bye;
    EXPECT_EQ(sim().shutdown(bye), 0) << bye.str();
    sim_.reset();
    ASSERT_EQ(boot(machine()), 0);
    run("surface delay 0");
  }
  zktest::TempDir dir_{"zknrd-held-adapter"};
};

TEST_F(HeldAdapter, ChangesTheDrivesCannotKeepAreRefusedBeforeTheyAct) {
  ASSERT_FALSE(dir_.path().empty());
  boot_two_mirrors();
  hold_adapter();
  // Past the recovery's first READY time-out: the drives are given up.
  run("skip 40");
  const std::string before = run("volumes");
  const std::pair<const char*, const char*> rows[] = {
      {"reorder 1,0", "REORDER_UNITS refused"}, {"erase volume 0", "ERASE refused"},
      {"erase drive 12", "ERASE refused"},      {"split 0 8", "SPLIT_RESYNC refused"},
      {"expand 1 10,11,12 5", "expand refused"},
  };
  for (const auto& [line, reason] : rows) {
    SCOPED_TRACE(line);
    const std::string said = run(line);
    EXPECT_NE(said.find(std::string(reason) + ": the configuration cannot be saved while D008 cannot be reached"),
              npos)
        << said;
    EXPECT_NE(said.find("refused: command_status 4"), npos) << said;
    EXPECT_EQ(said.find("MEDIUM ERROR"), npos) << said;
    EXPECT_EQ(run("volumes"), before);
  }
  EXPECT_EQ(run("erase"), "no erase\n");
  release_adapter();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run("volumes"), before);
  EXPECT_EQ(run("erase"), "no erase\n");
  EXPECT_EQ(run("check 0:0:0:0 0 128 7"), "check ok 128 blocks\n");
  restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run("volumes"), before);
  EXPECT_EQ(run("check 0:0:0:0 0 128 7"), "check ok 128 blocks\n");
  EXPECT_EQ(run("check 0:0:0:1 0 128 8"), "check ok 128 blocks\n");
}

// Asked at once after the reset, the renumbering is made before the
// recovery gives the adapter up; its save then gives up, and the host is
// told it is done, so that it addresses each volume under its new number.
TEST_F(HeldAdapter, ARenumberingMadeBeforeTheAdapterIsGivenUpIsAnsweredDoneAndSavedLater) {
  ASSERT_FALSE(dir_.path().empty());
  boot_two_mirrors();
  hold_adapter();
  const std::string said = run("reorder 1,0");
  EXPECT_EQ(said.substr(0, 10), "reordered\n") << said;
  EXPECT_TRUE(klog_has("SAVE_RIS failed: D008 cannot be reached"));
  EXPECT_TRUE(klog_has("REORDER_UNITS done: the configuration is saved once its drives can be reached"));
  release_adapter();
  ASSERT_FALSE(HasFatalFailure());
  restart();
  ASSERT_FALSE(HasFatalFailure());
  const std::string volumes = run("volumes");
  EXPECT_NE(volumes.find("U00 RAID 1 drives 10,11 "), npos) << volumes;
  EXPECT_NE(volumes.find("U01 RAID 1 drives 8,9 "), npos) << volumes;
  EXPECT_EQ(run("check 0:0:0:0 0 128 8"), "check ok 128 blocks\n");
  EXPECT_EQ(run("check 0:0:0:1 0 128 7"), "check ok 128 blocks\n");
}

// Asked at once after the reset with write-back data of the volume held,
// the erase waits for the cache to be written; the recovery gives the
// adapter up meanwhile, and the erase is refused then, before it starts.
TEST_F(HeldAdapter, AnEraseThatWaitedUntilTheDrivesWereGivenUpIsRefused) {
  ASSERT_FALSE(dir_.path().empty());
  boot_two_mirrors();
  ASSERT_NE(run("cache volume 0 on").find("ok"), npos);
  // Slow members: the lines are still dirty when the adapter goes.
  for (const char* line : {"latency 8 5000", "latency 9 5000"}) ASSERT_EQ(run(line), "ok\n") << line;
  ASSERT_EQ(run("write 0:0:0:0 200 64 9"), "wrote 64 blocks\n");
  const std::string before = run("volumes");
  hold_adapter();
  const std::string said = run("erase volume 0");
  EXPECT_NE(said.find("ERASE refused: the configuration cannot be saved while D008 cannot be reached"), npos)
      << said;
  EXPECT_EQ(run("volumes"), before);
  release_adapter();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run("erase"), "no erase\n");
  EXPECT_EQ(run("check 0:0:0:0 0 128 7"), "check ok 128 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 200 64 9"), "check ok 64 blocks\n");
}

// With write-back data of the volumes held on slow members, a renumbering
// or a split asked at once after the reset first waits for the cache to be
// written; the recovery gives the adapter up meanwhile. The refusal then
// names that, as when the drives were given up before it was asked, not a
// medium error.
class HeldAdapterCached : public HeldAdapter, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(HeldAdapterCached, ACacheTheDrivesCannotTakeRefusesInTheCommandsOwnTerms) {
  const auto& [line, reason] = GetParam();
  ASSERT_FALSE(dir_.path().empty());
  boot_two_mirrors();
  for (const char* l : {"cache volume 0 on", "cache volume 1 on"}) ASSERT_NE(run(l).find("ok"), npos) << l;
  for (const char* l : {"latency 8 5000", "latency 9 5000", "latency 10 5000", "latency 11 5000"})
    ASSERT_EQ(run(l), "ok\n") << l;
  ASSERT_EQ(run("write 0:0:0:0 200 64 9"), "wrote 64 blocks\n");
  ASSERT_EQ(run("write 0:0:0:1 200 64 10"), "wrote 64 blocks\n");
  const std::string before = run("volumes");
  hold_adapter();
  const std::string said = run(line);
  EXPECT_NE(said.find(std::string(reason) + " refused: the configuration cannot be saved while D008 cannot be reached"), npos)
      << said;
  EXPECT_NE(said.find("refused: command_status 4"), npos) << said;
  EXPECT_EQ(said.find("MEDIUM ERROR"), npos) << said;
  EXPECT_EQ(run("volumes"), before);
  release_adapter();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(run("volumes"), before);
  EXPECT_EQ(run("check 0:0:0:0 0 128 7"), "check ok 128 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 200 64 9"), "check ok 64 blocks\n");
  EXPECT_EQ(run("check 0:0:0:1 0 128 8"), "check ok 128 blocks\n");
  EXPECT_EQ(run("check 0:0:0:1 200 64 10"), "check ok 64 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(FlushFirst, HeldAdapterCached,
                         ::testing::Values(std::make_pair("reorder 1,0", "REORDER_UNITS"),
                                           std::make_pair("split 0 9", "SPLIT_RESYNC")),
                         [](const auto& i) { return std::string(i.index == 0 ? "Reorder" : "Split"); });

}  // namespace
