// The console answers whatever the line and the board: a printout that takes
// longer than the console's usual wait comes whole and the next line runs,
// and a blade that enables no phys (so no background task runs) still runs
// its console's lines.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_fixture.h"
#include "support/text.h"
#include "support/volume_system.h"

namespace {

using zktest::has;
using zktest::lines_of;

using ConsoleWait = zktest::SimTest;

TEST_F(ConsoleWait, ALongPrintoutComesWholeAndTheNextLineRuns) {
  ASSERT_EQ(boot(zktest::volume_machine(2, 64ull << 20)), 0);
  ASSERT_TRUE(boot_commands_done());
  ASSERT_TRUE(has(run("create 1 0,1 16M"), "created U00"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  // The image in hexadecimal: 10240 lines, one tick each.
  const uint64_t before = kernel().clock().now_ns();
  std::string said = console("show ris hex");
  EXPECT_GT(kernel().clock().now_ns() - before, 20'000'000'000ull);
  EXPECT_FALSE(has(said, "not run yet")) << said.substr(said.size() > 200 ? said.size() - 200 : 0);
  EXPECT_TRUE(has(said, "\n 0x0000: 00 00 00 00 00 00 00 00 5A 4B 43 56 5F 52 49 53")) << said.substr(0, 400);
  EXPECT_TRUE(said.ends_with("\n 0x27FF0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"))
      << said.substr(said.size() > 200 ? said.size() - 200 : 0);
  EXPECT_EQ(console("calc 1 + 1"), "1(0x1) + 1(0x1) = 2(0x2)\n");
}

TEST_F(ConsoleWait, ABladeThatEnablesNoPhysAnswers) {
  zkhost::SimOptions o = zktest::memory_machine("sas-blade", true);
  o.machine.drives = 2;
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(boot_commands_done());
  EXPECT_EQ(console("calc 1 + 1"), "1(0x1) + 1(0x1) = 2(0x2)\n");
  // A command that waits for the PARSE task runs too.
  std::string said = console("bmic id_ctlr");
  EXPECT_TRUE(has(said, "   Command=0x11 opcode=0x26 U64 block=0x0 count=0x0 status=0x00\n")) << said;
  EXPECT_FALSE(has(said, "Bkgnd hasn't started")) << said;
}

}  // namespace
