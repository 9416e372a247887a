// A write the console sends to a volume (its "ciss" command) while the write
// cache holds the range: the cache's copy reaches the drives first and
// leaves the cache, so that neither the host's later reads in that life nor
// the drives in the next one see the cache's older data in its place.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "write_back_fixture.h"

namespace {

class ConsoleWrite : public cache_test::WriteBackTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // What a read of `count` blocks at `block` gives (its digest line).
  std::string read(int block, int count) {
    return run("read 0:0:0:0 " + std::to_string(block) + " " + std::to_string(count));
  }
};

TEST_P(ConsoleWrite, TheHostReadsWhatTheConsoleWrote) {
  boot_with_volume();
  // Blocks never written read as zeros, as the console's buffer is.
  const std::string zeros = read(1000, 8);
  ASSERT_EQ(run("write 0:0:0:0 0 64 5"), "wrote 64 blocks\n");
  ASSERT_NE(read(0, 8), zeros);
  std::string said = run(std::string("console ciss ") + GetParam() + " unit=0 block=0 count=8");
  ASSERT_NE(said.find("Command=0x30 opcode="), std::string::npos) << said;
  ASSERT_NE(said.find("count=0x8 status=0x00"), std::string::npos) << said;
  EXPECT_EQ(read(0, 8), zeros);
  EXPECT_EQ(run("check 0:0:0:0 8 56 5"), "check ok 56 blocks\n");
  // Once the cache has flushed, and in the next life.
  ASSERT_EQ(run("skip 30"), "ok\n");
  EXPECT_EQ(read(0, 8), zeros);
  std::ostringstream bye;
  ASSERT_EQ(sim_->shutdown(bye), 0) << bye.str();
  sim_.reset();
  ASSERT_EQ(boot(machine()), 0);
  EXPECT_EQ(read(0, 8), zeros);
  EXPECT_EQ(run("check 0:0:0:0 8 56 5"), "check ok 56 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(Opcodes, ConsoleWrite, ::testing::Values("WRITE_10", "WRITE_16"));

}  // namespace
