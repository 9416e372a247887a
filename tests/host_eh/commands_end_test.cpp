// Commands that need the drives while the controller cannot reach them (a
// SAS adapter held in reset, drive I/O held by driver_disabled) end, with
// an error where they could not do their work, and the module still unloads
// with every task stopped. Each command runs on a thread of its own and is
// waited for in firmware time, so that one that would wait for good fails
// the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "resource/request_pools.h"
#include "support/eventually.h"
#include "support/volume_system.h"
#include "tasks/io_path.h"

namespace {

class CommandsEnd : public zktest::SimTest {
 protected:
  bool ends_within(const std::function<void()>& f, int firmware_s) {
    return zktest::ends_within(kernel(), f, firmware_s);
  }
  // A command's output, or "(did not end)".
  std::string run_bounded(const std::string& line, int firmware_s = 700) {
    auto said = std::make_shared<std::string>();
    if (!ends_within([this, line, said] { *said = run(line); }, firmware_s)) return "(did not end)";
    return *said;
  }
  // Unloads the module; what it said, or "(did not end)".
  std::string quit_bounded(int firmware_s = 700) {
    auto said = std::make_shared<std::ostringstream>();
    if (!ends_within([this, said] { sim().shutdown(*said); }, firmware_s)) return "(did not end)";
    return said->str();
  }
  // A machine whose cache module holds a write cache.
  static zkhost::SimOptions cached(const std::string& board) {
    zkhost::SimOptions o = zktest::memory_machine(board, true);
    o.machine.cache_memory = zktest::kFullModule;
    return o;
  }
  static bool failed(const std::string& said) {
    return said.find("refused: command_status 1") != std::string::npos ||
           said.find("status 1 sense 03/11/00") != std::string::npos;
  }
};

// The adapter stays in reset: once the recovery has given up waiting for
// it, every command that saves the drives' monitoring data ends with an
// error, a change of the configuration ends as done with its save left for
// later, and no member is failed for a save it could not send. Once the
// adapter is back the controller saves again.
TEST_F(CommandsEnd, SavesFailWhileTheSasAdapterIsHeldInReset) {
  ASSERT_EQ(boot(zktest::memory_machine("sas")), 0);
  ASSERT_NE(run("create 5 8,9,10 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  for (const char* line : {"ioc hold-reset on", "ioc restart"}) EXPECT_EQ(run(line), "ok\n") << line;
  // One command per kind of save; each row's state is what the rows before
  // left (the controller keeps a change it could not save).
  auto each_fails = [&](std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
      std::string said = run_bounded(line);
      EXPECT_TRUE(failed(said)) << line << ": " << said;
    }
  };
  each_fails({"mp save", "mp save 8", "mp refresh 10"});
  // A change of the configuration is kept, answered as done, and saved
  // once the drives are back.
  auto each_done = [&](std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
      std::string said = run_bounded(line);
      EXPECT_NE(said.find("done: the configuration is saved once its drives can be reached"), std::string::npos)
          << line << ": " << said;
      EXPECT_FALSE(failed(said)) << line << ": " << said;
    }
  };
  each_done({"fail 9", "spare 0 11"});
  // An erase, which would run once the adapter is back, is not started.
  std::string erase = run_bounded("erase drive 11");
  EXPECT_NE(erase.find("ERASE refused"), std::string::npos) << erase;
  // Only the drive the host failed is failed: the saves failed none of the
  // members they could not reach (the spare takes its place).
  std::string volumes = run_bounded("volumes");
  EXPECT_NE(volumes.find("U00 RAID 5 drives 8,9,10 blocks 32768 strip 128 state "), std::string::npos) << volumes;
  EXPECT_NE(volumes.find("spare D011"), std::string::npos) << volumes;
  EXPECT_EQ(volumes.find("FAILED"), std::string::npos) << volumes;
  each_done({"delete 0", "create 0 11 8M"});

  EXPECT_EQ(run("ioc hold-reset off"), "ok\n");
  run("skip 60");
  // The adapter is back: the drives take the controller's saves again.
  EXPECT_EQ(run_bounded("mp save 8"), "ok\n");
}

// With write-back data held, the removal's flush ends (failed, and says so)
// once the adapter held in reset cannot reach its drives.
TEST_F(CommandsEnd, QuitEndsWithWriteBackDataBehindAnAdapterHeldInReset) {
  ASSERT_EQ(boot(cached("sas")), 0);
  ASSERT_NE(run("create 5 8,9,10 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  EXPECT_EQ(run("write 0:0:0:0 0 256 7"), "wrote 256 blocks\n");
  for (const char* line : {"ioc hold-reset on", "ioc restart"}) EXPECT_EQ(run(line), "ok\n") << line;
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
  EXPECT_TRUE(klog_has("zknrd_flush_cache: Controller flush failed"));
}

// A read sent through the pass-through to a volume behind the adapter held
// in reset waits for the adapter, as the host's reads do: zknrd-sim gives
// it up after its own wait, and the removal ends it, so that the module
// unloads.
TEST_F(CommandsEnd, APassThroughTheAdapterHoldsIsGivenUpAndEndedAtRemoval) {
  ASSERT_EQ(boot(zktest::memory_machine("sas")), 0);
  ASSERT_NE(run("create 5 8,9,10 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  for (const char* line : {"ioc hold-reset on", "ioc restart", "skip 40"}) EXPECT_EQ(run(line), "ok\n") << line;
  std::string said = run_bounded("passthru 0000004000000000 28000000000000000800 in 4096");
  EXPECT_NE(said.find("error: the controller does not answer\n"), std::string::npos) << said;
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
  EXPECT_TRUE(klog_has("zknrd0: 1 pass-through(s) the controller did not answer ended at removal"));
}

// driver_disabled holds the drives' I/O for good: zknrd-sim gives a
// pass-through up after its own wait, and the module still unloads, with
// held cache lines and a command the controller never answered, every task
// stopped and nothing left on its heap.
TEST_F(CommandsEnd, QuitEndsWhileDriverDisabledHoldsTheDrives) {
  ASSERT_EQ(boot(cached("ahci")), 0);
  ASSERT_NE(run("create 1 0,1 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  EXPECT_EQ(run("write 0:0:0:0 0 64 5"), "wrote 64 blocks\n");
  EXPECT_NE(run("console set global driver_disabled 1").find("driver_disabled = 0x01"), std::string::npos);
  EXPECT_EQ(run("write 0:0:0:0 100 64 5"), "wrote 64 blocks\n");
  std::string said = run_bounded("mp save 0");
  EXPECT_NE(said.find("error: the controller does not answer\n"), std::string::npos) << said;
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
  EXPECT_FALSE(klog_has("threads did not stop"));
}

// The console takes request records only while the firmware keeps enough
// for its own work: with as many as it lets a line take held, of either
// pool, a drive is failed, the volume answers, and the removal flushes the
// cache and stops every task.
TEST_F(CommandsEnd, TheConsoleLeavesTheFirmwareTheRequestRecordsItNeeds) {
  ASSERT_EQ(boot(cached("ahci")), 0);
  ASSERT_NE(run("create 5 0,1,2 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  EXPECT_EQ(run("write 0:0:0:0 0 256 7"), "wrote 256 blocks\n");
  const u32 logical = logical_requests_available();
  const u32 physical = physical_requests_available();
  auto taken = [](const std::string& said) {
    size_t n = 0;
    for (size_t at = said.find("returned ptr="); at != std::string::npos; at = said.find("returned ptr=", at + 1)) ++n;
    return n;
  };
  // All but one record: refused, nothing taken.
  for (const auto& [type, free_now] : {std::pair{"lreq", logical}, std::pair{"preq", physical}}) {
    std::string said = run("console test alloc " + std::string(type) + " " + std::to_string(free_now - 1));
    EXPECT_NE(said.find("Usage:  test alloc resource_type quantity"), std::string::npos) << type << ": " << said;
    EXPECT_EQ(taken(said), 0u) << type;
  }
  // All but the reserve of 64: taken, and held for the rest of the life.
  for (const auto& [type, free_now] : {std::pair{"lreq", logical}, std::pair{"preq", physical}})
    EXPECT_EQ(taken(run("console test alloc " + std::string(type) + " " + std::to_string(free_now - 64))),
              free_now - 64)
        << type;
  EXPECT_EQ(run_bounded("write 0:0:0:0 64 256 8"), "wrote 256 blocks\n");
  EXPECT_EQ(run_bounded("fail 1"), "failed D001\n");
  EXPECT_NE(run_bounded("volumes").find("U00 RAID 5 drives 0,1,2 blocks 32768 strip 128 state DEGRADED"),
            std::string::npos);
  EXPECT_EQ(run_bounded("check 0:0:0:0 64 256 8"), "check ok 256 blocks\n");
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
  EXPECT_FALSE(klog_has("Controller flush failed"));
  EXPECT_FALSE(klog_has("threads did not stop"));
}

// A controller that never takes the flush at removal (no logical request
// is ever free for it) is given the flush up after the driver's wait, and
// the module still unloads with every task stopped.
TEST_F(CommandsEnd, QuitEndsWhenTheControllerNeverTakesTheFlush) {
  ASSERT_EQ(boot(cached("ahci")), 0);
  ASSERT_NE(run("create 1 0,1 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  {
    // Every free record is held: the PARSE task takes no host command.
    zkplat::KernelEntry in;
    OS_AcquireSpinLock(&IoPathVars.logical_pool_lock);
    IoPathVars.logical_pool = nullptr;
    OS_ReleaseSpinLock(&IoPathVars.logical_pool_lock);
  }
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
  EXPECT_TRUE(klog_has("zknrd0: internal command 0x01 not returned after 600 seconds; left to the controller"));
  EXPECT_FALSE(klog_has("threads did not stop"));
}

// A hold of the drives' I/O cleared by hand: the management command sent
// straight after it is answered, on either board.
class DriverDisabledCleared : public CommandsEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(DriverDisabledCleared, APassThroughStraightAfterIsAnswered) {
  const bool sas = std::string(GetParam()) == "sas";
  const std::string drives = sas ? "8,9" : "0,1";
  ASSERT_EQ(boot(zktest::memory_machine(GetParam())), 0);
  ASSERT_NE(run("create 1 " + drives + " 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  EXPECT_NE(run("console set global driver_disabled 1").find("driver_disabled = 0x01"), std::string::npos);
  EXPECT_EQ(run("read 0:0:0:0 0 8"), "error: not completed at lba 0 (timed out)\n");
  EXPECT_NE(run("console !set global driver_disabled 0").find("driver_disabled = 0x00"), std::string::npos);
  EXPECT_NE(run("volumes").find("U00 RAID 1 drives " + drives + " blocks 32768"), std::string::npos);
  EXPECT_EQ(quit_bounded(), "module unloaded\n");
}

INSTANTIATE_TEST_SUITE_P(Boards, DriverDisabledCleared, ::testing::Values("ahci", "sas"));

}  // namespace
