// Background work behind a SAS adapter held in reset: a rebuild, a surface
// pass or a parity initialisation that meets drives the adapter cannot
// reach stops where it stands, takes nothing for a failure of the drives,
// keeps no pause of background work waiting, and goes on once the adapter
// is back. zknrd-sim gives a command up after 300 s of firmware time
// ("did not answer in time"): a command that waited for good shows so.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/sim_fixture.h"

namespace {

class HeldBackground : public zktest::SimTest {
 protected:
  static bool answered(const std::string& said) {
    return said.find("did not answer") == std::string::npos && said.find("does not answer") == std::string::npos;
  }
  void hold() {
    for (const char* line : {"ioc hold-reset on", "ioc restart"}) ASSERT_EQ(run(line), "ok\n") << line;
  }
};

// A rebuild runs (its target slowed) when the adapter is held. Each command
// that pauses background work ends in bounded firmware time, while the
// adapter's recovery still waits for it and after it has given the drives
// up; once the adapter is back, the spare is rebuilt and the unit is whole,
// with its data.
TEST_F(HeldBackground, PausesEndAndTheRebuildGoesOnBehindAHeldAdapter) {
  ASSERT_EQ(boot(zktest::memory_machine("sas")), 0);
  ASSERT_NE(run("create 5 8,9,10 64M").find("created U00"), std::string::npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 2048 5"), "wrote 2048 blocks\n");
  ASSERT_EQ(run("spare 0 11"), "spares of U00 set\n");
  run("latency 11 50");
  ASSERT_EQ(run("fail 9"), "failed D009\n");
  run("skip 1");
  ASSERT_NE(run("volumes").find("state REBUILDING rebuild D011"), std::string::npos);
  hold();
  // The recovery still waits for the adapter: the rebuild's step waits
  // with it, and the pause is taken once the recovery gives up (30 s).
  for (const char* line : {"background suspend", "background resume"}) {
    std::string said = run(line);
    EXPECT_TRUE(answered(said)) << line << ": " << said;
  }
  run("skip 40");
  // The recovery has given the drives up: each pause is taken at once (the
  // configuration changes themselves cannot be saved, and say so).
  for (const char* line : {"background suspend", "background resume", "spare 0 11", "mp refresh 10", "erase drive 11"}) {
    std::string said = run(line);
    EXPECT_TRUE(answered(said)) << line << ": " << said;
  }
  ASSERT_EQ(run("ioc hold-reset off"), "ok\n");
  run("latency 11 0");
  run("skip 60");
  std::string volumes = run("volumes");
  EXPECT_NE(volumes.find("state OK spare D011 for D009"), std::string::npos) << volumes;
  EXPECT_EQ(run("check 0:0:0:0 0 2048 5"), "check ok 2048 blocks\n");
  std::string drives = run("drives");
  for (const char* member : {"D008 present member", "D010 present member", "D011 present member"})
    EXPECT_NE(drives.find(member), std::string::npos) << member << "\n" << drives;
  // The configuration is saved again, and the module unloads whole.
  EXPECT_EQ(run("surface delay 0"), "surface delay 0\n");
  std::ostringstream bye;
  EXPECT_EQ(sim().shutdown(bye), 0);
  EXPECT_EQ(bye.str(), "module unloaded\n");
}

// An expand's chunk waits for the adapter held in reset (it carries the
// volume's data, so it is held, not failed): a command that needs
// background work paused is refused in words instead of waiting as long as
// the adapter stays away, and changes nothing; once the adapter is back the
// expand ends and the volume holds its data.
TEST_F(HeldBackground, PausesBehindAnExpandHeldByTheAdapterAreRefused) {
  // The expand stages its chunks in the cache module's memory.
  zkhost::SimOptions o = zktest::memory_machine("sas", true);
  o.machine.cache_memory = zktest::kFullModule;
  ASSERT_EQ(boot(o), 0);
  ASSERT_NE(run("create 5 8,9,10 64M").find("created U00"), std::string::npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 2048 5"), "wrote 2048 blocks\n");
  for (const char* d : {"8", "9", "10", "11"}) run(std::string("latency ") + d + " 200");
  std::string expanding = run("expand 0 8,9,10,11");
  ASSERT_NE(expanding.find("expanding U00"), std::string::npos) << expanding;
  ASSERT_NE(run("volumes").find("state EXPANDING"), std::string::npos);
  hold();
  run("skip 40");
  for (const char* line : {"background suspend", "delete 0", "mp refresh 8"}) {
    std::string said = run(line);
    EXPECT_TRUE(answered(said)) << line << ": " << said;
    EXPECT_NE(said.find("status 1"), std::string::npos) << line << ": " << said;
  }
  ASSERT_EQ(run("ioc hold-reset off"), "ok\n");
  for (const char* d : {"8", "9", "10", "11"}) run(std::string("latency ") + d + " 0");
  run("skip 120");
  EXPECT_NE(run("volumes").find("U00 RAID 5 drives 8,9,10,11 blocks 131072 strip 128 state OK"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 0 2048 5"), "check ok 2048 blocks\n");
  // No pause was left behind by the refused ones.
  EXPECT_EQ(run("background suspend"), "background suspended\n");
  EXPECT_EQ(run("background resume"), "background resumed\n");
}

// A drive's erase under way when the adapter is held spends none of its
// retries on commands the adapter could not send, however long the hold
// lasts, and completes once the adapter is back.
TEST_F(HeldBackground, AnEraseOutlivesALongHold) {
  ASSERT_EQ(boot(zktest::memory_machine("sas")), 0);
  run("latency 11 1000");
  ASSERT_NE(run("erase drive 11").find("Erase queued, physical drive D011"), std::string::npos);
  run("skip 8");
  ASSERT_NE(run("erase").find("D011 0x0002 running"), std::string::npos);
  hold();
  run("skip 150");
  ASSERT_EQ(run("ioc hold-reset off"), "ok\n");
  run("latency 11 0");
  run("skip 60");
  std::string erase = run("erase");
  EXPECT_NE(erase.find("D011 0x6403 complete"), std::string::npos) << erase;
}

// A surface pass under way when the adapter is held logs nothing while its
// reads cannot be sent (they are no read errors of the media), so the
// unit's earlier events stay in the log; the pass ends once the adapter is
// back.
TEST_F(HeldBackground, TheSurfacePassWaitsForAHeldAdapterAndLogsNothingFalse) {
  ASSERT_EQ(boot(zktest::memory_machine("sas")), 0);
  ASSERT_NE(run("create 5 8,9,10 16M").find("created U00"), std::string::npos);
  run("surface delay 1");
  hold();
  run("skip 40");
  ASSERT_EQ(run("ioc hold-reset off"), "ok\n");
  run("skip 20");
  std::string events = run("console show events");
  EXPECT_EQ(events.find("Surface Scan URE"), std::string::npos) << events;
  EXPECT_NE(events.find("State change, logical drive 0, new state=OK"), std::string::npos) << events;
  EXPECT_NE(events.find("Parity/consistency initialization complete, logical drive 0"), std::string::npos) << events;
  EXPECT_NE(run("volumes").find("state OK"), std::string::npos);
}

// A parity initialisation whose commands the adapter's reset ended, or
// could not send, fails none of the unit's drives: it writes those ranges
// again once the adapter is back, and the unit comes out whole.
TEST_F(HeldBackground, ParityInitialisationOutlivesAHeldAdapter) {
  ASSERT_EQ(boot(zktest::memory_machine("sas")), 0);
  // Slow drives: the initialisation is under way when the adapter resets.
  for (const char* d : {"8", "9", "10"}) run(std::string("latency ") + d + " 2000");
  ASSERT_NE(run("create 5 8,9,10 64M 128 rpi").find("created U00"), std::string::npos);
  run("skip 3");
  std::string before = run("volumes");
  ASSERT_NE(before.find("state RPI_ONGOING"), std::string::npos) << before;
  hold();
  run("skip 40");
  std::string said = run("background suspend");
  EXPECT_EQ(said, "background suspended\n");
  ASSERT_EQ(run("ioc hold-reset off"), "ok\n");
  EXPECT_EQ(run("background resume"), "background resumed\n");
  for (const char* d : {"8", "9", "10"}) run(std::string("latency ") + d + " 0");
  run("skip 60");
  EXPECT_NE(run("volumes").find("U00 RAID 5 drives 8,9,10 blocks 131072 strip 128 state OK"), std::string::npos);
  std::string drives = run("drives");
  for (const char* member : {"D008 present member", "D009 present member", "D010 present member"})
    EXPECT_NE(drives.find(member), std::string::npos) << member << "\n" << drives;
}

}  // namespace
