// A parity initialisation asked for over a unit that holds data, with the
// write cache on: the unit's lines are written to its drives and dropped
// before it starts, host commands are held off (NOT READY, FORMAT IN
// PROGRESS) until it ends, and then the host reads the zeros the drives
// hold, in this life and the next.
#include <gtest/gtest.h>

#include <string>

#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

using zktest::has;

class RpiWithTheCache : public zktest::SimTest {
 protected:
  zkhost::SimOptions machine() {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.cache_memory = zktest::kFullModule;
    o.machine.data_dir = dir_.path();
    return o;
  }
  zktest::TempDir dir_{"zk-rpi-cache"};
};

TEST_F(RpiWithTheCache, TheUnitsLinesAreWrittenAndDroppedFirstAndTheHostThenReadsZeros) {
  std::string zeros;
  earlier_run([&] {
    ASSERT_EQ(boot(machine()), 0);
    ASSERT_NE(run("create 5 0,1,2,3 16M 64").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_TRUE(has(run("cache volume 0 on"), "\nok\n"));
    zeros = run("read 0:0:0:0 30000 500");
    ASSERT_EQ(run("write 0:0:0:0 10000 500 72"), "wrote 500 blocks\n");
    ASSERT_TRUE(has(run("cachemem lines"), "volume 0 tag")) << "the write waits in the cache";
    // A slow member: the initialisation takes seconds of firmware time.
    ASSERT_EQ(run("latency 0 1000"), "ok\n");

    ASSERT_TRUE(has(console("test start_rpi 0"), "RPI for unit U00 has been started"));
    EXPECT_FALSE(has(run("cachemem lines"), "volume 0 tag")) << run("cachemem lines");
    EXPECT_TRUE(has(run("read 0:0:0:0 10000 500"), "(NOT READY: LOGICAL UNIT NOT READY, FORMAT IN PROGRESS)"));

    ASSERT_TRUE(zktest::eventually(kernel(), [&] { return has(run("volumes"), "state OK"); })) << run("volumes");
    EXPECT_EQ(run("read 0:0:0:0 10000 500"), zeros);
  });
  ASSERT_EQ(boot(machine()), 0);
  ASSERT_TRUE(boot_commands_done());
  EXPECT_EQ(run("read 0:0:0:0 10000 500"), zeros);
  EXPECT_TRUE(has(run("check 0:0:0:0 10000 500 72"), " got 0x00\n"));
}

}  // namespace
