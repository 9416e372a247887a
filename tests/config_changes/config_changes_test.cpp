// Configuration changes that the controller cannot make whole now are
// refused before they act, and say why: while a unit the start left waiting
// for its missing drives would be saved as failed for good, and while the
// write cache holds lines of the unit to delete that wait for an adapter
// held in reset. Each command runs on a thread of its own and is waited for
// in firmware time, so that one that would wait for good fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

class ConfigChanges : public zktest::SimTest {
 protected:
  bool ends_within(const std::function<void()>& f, int firmware_s) {
    return zktest::ends_within(kernel(), f, firmware_s);
  }
  std::string run_bounded(const std::string& line, int firmware_s = 700) {
    auto said = std::make_shared<std::string>();
    if (!ends_within([this, line, said] { *said = run(line); }, firmware_s)) return "(did not end)";
    return *said;
  }
  std::string quit_bounded(int firmware_s = 700) {
    auto said = std::make_shared<std::ostringstream>();
    if (!ends_within([this, said] { sim().shutdown(*said); }, firmware_s)) return "(did not end)";
    return said->str();
  }
  // A life on the test's data directory: six drives, these ports empty.
  zkhost::SimOptions life(const std::string& board, uint32_t empty) {
    zkhost::SimOptions o = zktest::memory_machine(board);
    o.machine.data_dir = dir_.path();
    o.machine.drives = 6;
    o.machine.empty_ports = empty;
    return o;
  }
  // The number of the drive in port (bay) `place`, as `drives` lists it.
  std::string drive_at(int place) {
    std::string list = run("drives");
    for (const char* in : {" in port ", " in bay "}) {
      std::string tail = in + std::to_string(place) + "\n";
      for (size_t end = list.find(tail); end != std::string::npos; end = list.find(tail, end + 1)) {
        size_t start = list.rfind('\n', end);
        start = start == std::string::npos ? 0 : start + 1;
        if (list.compare(start, 1, "D") == 0) return std::to_string(std::stoi(list.substr(start + 1, 3)));
      }
    }
    return "none";
  }
  std::string unit_line(const std::string& unit) {
    std::string volumes = run("volumes");
    size_t at = volumes.find(unit + " ");
    return at == std::string::npos ? "(no " + unit + ")" : volumes.substr(at, volumes.find('\n', at) - at);
  }
  void end_life() {
    std::ostringstream bye;
    EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
    sim_.reset();
  }

  zktest::TempDir dir_{"../dev/shm/zk-config-changes"};
};

// A RAID 1+0 volume whose first pair and one more member are away at a
// start waits for them (LOOSE_CABLE): nothing is written to it, and the next
// start with them takes it back whole. A spare for it, a new volume, or the
// deletion of another volume would save the configuration with the absent
// members failed and the volume failed for good; each is refused, and the
// volume comes back with its data when its drives do. So are the commands
// that save it otherwise: accepting another volume's state, failing another
// volume's drive, renumbering, expanding another volume. A departure
// (docs/ARCHITECTURE.md, "The write cache"): the change was made.
struct Waiting {
  const char* name;
  const char* board;
  const char* change;  // with FREE the free drive's number, U01D U01's drive
};

class ConfigChangesWaiting : public ConfigChanges, public testing::WithParamInterface<Waiting> {};

TEST_P(ConfigChangesWaiting, AreRefusedAndTheUnitComesBackWhole) {
  const Waiting& p = GetParam();
  // U01 on the first port, the second free, U00's members on the last four.
  ASSERT_EQ(boot(life(p.board, 0)), 0);
  std::string members = drive_at(2) + "," + drive_at(3) + "," + drive_at(4) + "," + drive_at(5);
  ASSERT_NE(run("create 1+0 " + members + " 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 0 " + drive_at(0) + " 8M").find("created U01"), std::string::npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 1024 4"), "wrote 1024 blocks\n");
  end_life();

  ASSERT_EQ(boot(life(p.board, 0x2C)), 0);
  ASSERT_NE(unit_line("U00").find("state LOOSE_CABLE"), std::string::npos) << unit_line("U00");
  std::string change = p.change;
  if (size_t at = change.find("FREE"); at != std::string::npos) change.replace(at, 4, drive_at(1));
  if (size_t at = change.find("U01D"); at != std::string::npos) change.replace(at, 4, drive_at(0));
  std::string said = run_bounded(change);
  EXPECT_NE(said.find("refused"), std::string::npos) << change << ": " << said;
  EXPECT_TRUE(klog_has("U00 waits for its missing drives (bring them back, or accept its state)"));
  EXPECT_NE(unit_line("U00").find("state LOOSE_CABLE"), std::string::npos) << unit_line("U00");
  EXPECT_EQ(unit_line("U00").find("spare"), std::string::npos) << unit_line("U00");
  EXPECT_NE(unit_line("U01").find("RAID 0"), std::string::npos) << unit_line("U01");
  EXPECT_EQ(run("volumes").find("U02"), std::string::npos) << run("volumes");
  end_life();

  ASSERT_EQ(boot(life(p.board, 0)), 0);
  EXPECT_NE(unit_line("U00").find("state OK"), std::string::npos) << unit_line("U00");
  EXPECT_EQ(run("check 0:0:0:0 0 1024 4"), "check ok 1024 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(Lives, ConfigChangesWaiting,
                         testing::Values(Waiting{"AhciSpare", "ahci", "spare 0 FREE"},
                                         Waiting{"AhciCreate", "ahci", "create 0 FREE 8M"},
                                         Waiting{"SasSpare", "sas", "spare 0 FREE"},
                                         Waiting{"SasDeleteAnother", "sas", "delete 1"},
                                         Waiting{"AhciAcceptAnother", "ahci", "accept 1"},
                                         Waiting{"SasAcceptAnother", "sas", "accept 1"},
                                         Waiting{"AhciFailAnothersDrive", "ahci", "fail U01D"},
                                         Waiting{"SasReorder", "sas", "reorder 1,0"},
                                         Waiting{"AhciExpandAnother", "ahci", "expand 1 U01D,FREE"}),
                         [](const testing::TestParamInfo<Waiting>& i) { return std::string(i.param.name); });

// The host accepts the waiting volume's own state with a pair of its
// members away: it fails, as it must, and nothing is written to it. Once its
// drives are back, its data are whole: the next start keeps it FAILED by the
// members it latched, and the host's accept takes them back as they stand,
// in that life already. A departure (docs/ARCHITECTURE.md, "The write
// cache"): the accept was refused until one more start.
TEST_F(ConfigChanges, AcceptingTheWaitingVolumeFailsItAndItsDrivesBringItBack) {
  ASSERT_EQ(boot(life("ahci", 0)), 0);
  std::string members = drive_at(2) + "," + drive_at(3) + "," + drive_at(4) + "," + drive_at(5);
  ASSERT_NE(run("create 1+0 " + members + " 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 0 " + drive_at(0) + " 8M").find("created U01"), std::string::npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 1024 4"), "wrote 1024 blocks\n");
  end_life();

  ASSERT_EQ(boot(life("ahci", 0x2C)), 0);
  EXPECT_NE(run_bounded("accept 0").find("accepted U00"), std::string::npos);
  EXPECT_NE(unit_line("U00").find("state FAILED"), std::string::npos) << unit_line("U00");
  EXPECT_NE(unit_line("U01").find("state OK"), std::string::npos) << unit_line("U01");
  end_life();

  ASSERT_EQ(boot(life("ahci", 0)), 0);
  EXPECT_NE(unit_line("U00").find("state FAILED"), std::string::npos) << unit_line("U00");
  EXPECT_NE(run_bounded("accept 0").find("accepted U00"), std::string::npos);
  EXPECT_NE(unit_line("U00").find("state OK"), std::string::npos) << unit_line("U00");
  EXPECT_EQ(run("check 0:0:0:0 0 1024 4"), "check ok 1024 blocks\n");
}

// Write-back lines of U01 wait for the SAS adapter held in reset: deleting
// U01 would wait for their writes for good (under the lock the rest of the
// firmware needs), and a new volume would lay the cache out over them. Both
// are refused, in words, and the controller goes on; once the adapter is
// back the lines reach the drives and the delete runs. Also once the
// recovery has given the adapter's drives up (the background work may then
// itself wait for the adapter) and after a refused cache disable. A
// departure (docs/ARCHITECTURE.md, "The write cache"): both were made.
class ConfigChangesHeldAdapter : public ConfigChanges, public testing::WithParamInterface<bool> {};

TEST_P(ConfigChangesHeldAdapter, ADeleteIsRefusedAndTheControllerGoesOn) {
  const bool late = GetParam();
  zkhost::SimOptions o = zktest::memory_machine("sas", true);
  o.machine.cache_memory = zktest::kFullModule;
  o.machine.drives = 5;
  ASSERT_EQ(boot(o), 0);
  ASSERT_NE(run("create 5 8,9,10 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 1 11,12 16M").find("created U01"), std::string::npos);
  if (!late) run("surface delay 0");
  ASSERT_NE(run("cache volume 1 on").find("\nok\n"), std::string::npos);
  ASSERT_EQ(run("write 0:0:0:0 0 128 7"), "wrote 128 blocks\n");
  ASSERT_EQ(run("write 0:0:0:1 0 128 8"), "wrote 128 blocks\n");
  for (const char* line : {"ioc hold-reset on", "ioc restart"}) ASSERT_EQ(run(line), "ok\n") << line;
  if (late) {
    run("skip 40");
    EXPECT_NE(run_bounded("cache disable").find("refused"), std::string::npos);
  }

  std::string said = run_bounded("delete 1");
  EXPECT_NE(said.find("refused"), std::string::npos) << said;
  EXPECT_TRUE(klog_has("Unable to flush dirty data"));
  EXPECT_TRUE(klog_has("set_cfg: delete failed, unit U01"));
  said = run_bounded("create 0 8 4M");
  EXPECT_NE(said.find("refused"), std::string::npos) << said;
  EXPECT_TRUE(klog_has("Set Configuration failure: the cache holds write-back data of U0"));
  EXPECT_NE(run_bounded("volumes").find("U01 RAID 1 drives 11,12"), std::string::npos);

  EXPECT_EQ(run("ioc hold-reset off"), "ok\n");
  run("skip 60");
  EXPECT_EQ(run_bounded("check 0:0:0:1 0 128 8"), "check ok 128 blocks\n");
  EXPECT_NE(run_bounded("delete 1").find("deleted U01"), std::string::npos);
  EXPECT_EQ(run_bounded("check 0:0:0:0 0 128 7"), "check ok 128 blocks\n");
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
}

INSTANTIATE_TEST_SUITE_P(Moments, ConfigChangesHeldAdapter, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "AfterTheRecoveryGaveUp" : "AtOnce");
                         });

// A rapid parity initialisation asked for (the console's start_rpi) while
// the volume's write-back lines wait for the SAS adapter held in reset: it
// ends once the adapter's recovery gives its drives up, says why, and does
// not start; the lines stay and reach the drives once the adapter is back.
// A departure (docs/ARCHITECTURE.md, "The write cache"): it waited for the
// adapter, then initialised the volume over the host's data.
TEST_F(ConfigChanges, AParityInitialisationBehindAHeldAdapterEndsAndKeepsTheLines) {
  zkhost::SimOptions o = zktest::memory_machine("sas", true);
  o.machine.cache_memory = zktest::kFullModule;
  o.machine.drives = 4;
  ASSERT_EQ(boot(o), 0);
  ASSERT_NE(run("create 5 8,9,10 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  for (const char* line : {"latency 8 5000", "latency 9 5000", "latency 10 5000"}) run(line);
  ASSERT_EQ(run("write 0:0:0:0 0 128 7"), "wrote 128 blocks\n");
  for (const char* line : {"ioc hold-reset on", "ioc restart"}) ASSERT_EQ(run(line), "ok\n") << line;
  run_bounded("console --nowait test start_rpi 0");
  run("skip 100");
  // The console ran the line to its end: it takes the next one.
  std::string next = run_bounded("console show version");
  EXPECT_EQ(next.find("not run yet"), std::string::npos) << next;
  EXPECT_EQ(run("ioc hold-reset off"), "ok\n");
  run("skip 60");
  EXPECT_NE(unit_line("U00").find("state OK"), std::string::npos) << unit_line("U00");
  EXPECT_EQ(run_bounded("check 0:0:0:0 0 128 7"), "check ok 128 blocks\n");
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
}

}  // namespace
