// Controller commands whose buffer from the host has a fixed size, sent by
// a host tool with a shorter buffer: the command is invalid and stores
// nothing (the drive's monitor parameters and stored data are as before);
// the whole buffer is taken.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_fixture.h"
#include "support/text.h"

namespace {

using zktest::has;

class ShortBuffers : public zktest::SimTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  std::string drive_one() { return run("mp params 1") + run("mp 1 b") + run("mp 1 a"); }
};

TEST_F(ShortBuffers, AreRefusedAndStoreNothing) {
  const std::string ten = "0102030405060708090a";
  const struct {
    const char* what;
    std::string cdb;  // drive 1 in block byte 3
  } cases[] = {
      {"parameter control, write", "270001000001A4000A00"},  // 128 bytes
      {"set values, stored area", "270000000001F3000A00"},   // 256 bytes
      {"set values, working area", "270000010001F3000A00"},
  };
  const std::string before = drive_one();
  for (const auto& c : cases) {
    std::string said = run("passthru 0000000000000000 " + c.cdb + " out " + ten);
    EXPECT_TRUE(has(said, "command_status 4 invalid\n")) << c.what << "\n" << said;
    EXPECT_EQ(drive_one(), before) << c.what;
  }

  // The whole buffer is taken: the host's parameter words come back.
  std::string words(256, '0');
  words.replace(0, 4, "8000");  // parameter 0: bit 7 is the host's
  std::string said = run("passthru 0000000000000000 270001000001A4008000 out " + words);
  EXPECT_TRUE(has(said, "command_status 0 ")) << said;
  said = run("mp params 1");
  EXPECT_TRUE(has(said, "parameter 0 0x00D4\n")) << said;
}

}  // namespace
