// The console's "vc_test" command against the carriers and memories of an
// I2C backplane: handles and patterns, the page register before a read, the
// copy between the two memories, the memory test over a carrier's memory
// window, and a carrier that does not answer or takes a write only in part.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "commands_backplane.h"
#include "support/sim_fixture.h"
#include "support/text.h"
#include "zkplat/kernel.h"

namespace {

using zktest::lines_of;
using zktest::has;

class ConsoleVcTest : public zktest::SimTest {
 protected:
  void SetUp() override {
    raidstack_sob_logging = 1;
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    ASSERT_EQ(zkhost::set_backplane_sides(o.machine, "both"), "");
    ASSERT_EQ(zkhost::set_backplane_nvram(o.machine, "2:at=0xA2"), "");  // handle 28
    ASSERT_EQ(boot(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
};

TEST_F(ConsoleVcTest, HandlesPatternsAndMemories) {
  std::vector<std::string> l = lines_of(console("vc_test"));
  ASSERT_EQ(l.size(), 9u);
  EXPECT_EQ(l[0], "   Usage:  vc_test readh <handle#> <offset>  <#bytes>");
  EXPECT_EQ(l[8], "   Usage:  vc_test lsi_test <handle#>");
  EXPECT_EQ(console("vc_test readh 11 0"), console("vc_test"));  // a sub-command takes its own word count

  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"vc_test readh 10 0 16", "   Invalid device handle!\n"},
      {"vc_test readh 27 0 16", "   Invalid device handle!\n"},
      {"vc_test writeh 9 0 16 1", "   Invalid device handle!\n"},
      {"vc_test lsi_test 7", "   Invalid device handle!\n"},  // a departure: carriers only
      {"vc_test flash 27 0 1", "   Invalid device handle!\n"},
      {"vc_test writeh 11 0x80 16 6", "   Bad pattern value!\n"},
      {"vc_test writed 0 0x80 16 6", "   Bad pattern value!\n"},
      {"vc_test flash 11 0 1", "NULL pointer returned from ROM_layout_get_pointer()\n"},
      {"vc_test flash 11 1 1", "NULL pointer returned from ROM_layout_get_pointer()\n"},
      {"vc_test flash 11 0 256", "NULL pointer returned from ROM_layout_get_pointer()\n"},
      {"vc_test flash 11 2 1", "   Wrong selector!\n"},
      {"vc_test readd 5 0 16", "   D005 is not present\n"},
      {"vc_test readd 40 0 16", "   D040 is not present\n"},
      {"vc_test writed 32 0 16 1", "   D032 is not present\n"},
      {"vc_test reset_bus 1 10", nullptr},
      {"!vc_test readh 11 0 4", "   Sorry that CLI command is disallowed in lock-up & ISR context\n"},
  };
  for (const auto& c : cases) {
    std::string said = console(c.line);
    if (c.said) {
      EXPECT_EQ(said, c.said) << c.line;
    }
  }
  // A transfer of no bytes is refused with the usage, as an unreadable
  // number is.
  for (const char* line : {"vc_test readh 11 0 0", "vc_test writeh 11 0 0 1", "vc_test readd 0 0 0",
                           "vc_test writed 0 0 0 1"})
    EXPECT_EQ(console(line), console("vc_test")) << line;
  // A write by handle goes to the page the carrier shows; a read by handle
  // shows page 0 first.
  EXPECT_TRUE(console("vc_test readh 11 0 1").ends_with("\n"));
  EXPECT_TRUE(console("vc_test readh 12 0 1").ends_with("\n"));
  EXPECT_FALSE(has(console("vc_test readh 26 0 1"), "Invalid device handle"));  // no carrier there, but a carrier's handle
  EXPECT_TRUE(console("vc_test writeh 11 0x80 32 2").ends_with("Done. status = 32\n"));
  EXPECT_TRUE(console("vc_test writeh 12 0x80 16 5").ends_with("Done. status = 16\n"));
  std::string said = console("vc_test readh 11 0x80 32");
  EXPECT_TRUE(has(said, "80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F")) << said;
  EXPECT_TRUE(has(said, "90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F")) << said;
  said = console("vc_test readh 12 0x80 16");
  EXPECT_TRUE(has(said, "FF FE FD FC FB FA F9 F8 F7 F6 F5 F4 F3 F2 F1 F0")) << said;
  // Drive 0's carrier is handle 11: the write by drive is read by handle.
  EXPECT_TRUE(console("vc_test writed 0 0x80 4 1").ends_with("   OK, status = 4\n"));
  EXPECT_TRUE(has(console("vc_test readd 0 0x80 4"), "FF FF FF FF"));

  said = console("vc_test reset_bus 1 10");
  EXPECT_TRUE(said.starts_with("Start reset\n") && said.ends_with("End reset\n")) << said;

  // The copy: memory 9 into memory 28, a byte at a time.
  l = lines_of(console("vc_test copy 0"));
  EXPECT_EQ(std::count(l.begin(), l.end(), "   OK"), 128);
  std::string from = run("console hal i2c read 9 0 128"), to = run("console hal i2c read 28 0 128");
  from = from.substr(from.find(" 0x0000:"));
  to = to.substr(to.find(" 0x0000:"));
  EXPECT_EQ(from, to);

  // A departure (docs/ARCHITECTURE.md, "Departures"): the memory test runs
  // over the carrier's 128-byte memory window, of a carrier handle only, and
  // passes; a key at the console (a return, here typed a few firmware
  // seconds in) ends it.
  sim().machine().at(kernel().clock().now_ns() + zkplat::Kernel::ms_to_ns(3000),
                     [this] { kernel().serial_keyboard.type("\r"); });
  said = console("vc_test lsi_test 11");
  EXPECT_TRUE(has(said, "cnt = 10\ncnt = 20\n")) << said;
  EXPECT_FALSE(has(said, "Error")) << said;
  EXPECT_FALSE(has(said, "compare")) << said;
  EXPECT_FALSE(has(said, "cnt = 10000\n")) << said;
}

// A copy whose source memory does not answer stops at the first failed
// read, says so, and writes nothing over the other memory.
TEST_F(ConsoleVcTest, ACopyFromAMemoryThatDoesNotAnswerWritesNothing) {
  auto memory_9 = [&] {
    std::string dump = console("hal i2c read 9 0 128");
    size_t at = dump.find(" 0x0000:");
    return at == std::string::npos ? dump : dump.substr(at);
  };
  const std::string before = memory_9(), sides = run("backplane");
  ASSERT_TRUE(before.starts_with(" 0x0000:")) << before;
  ASSERT_EQ(run("i2c-fault 2 0xa2 absent"), "ok\n");  // handle 28
  std::string said = console("vc_test copy 1");
  EXPECT_TRUE(said.ends_with("\n   Error! (0x0) reading I2C device 28 at offset 0; nothing copied\n")) << said;
  EXPECT_FALSE(has(said, "   OK\n")) << said;
  EXPECT_EQ(memory_9(), before);
  EXPECT_EQ(run("backplane"), sides);
}

TEST_F(ConsoleVcTest, ACarrierThatDoesNotAnswer) {
  // A write the carrier stops taking part-way fails, with the count taken.
  ASSERT_EQ(run("i2c-fault 1 0xd0 nak-data 5 10"), "ok\n");
  std::string short_write = console("vc_test writeh 11 0x80 16 1");
  EXPECT_TRUE(short_write.ends_with("   Error! (0x4)\n")) << short_write;
  ASSERT_EQ(run("i2c-fault 1 0xd0 absent"), "ok\n");
  std::string said = console("vc_test readh 11 0 4");
  EXPECT_TRUE(has(said, "Error - can not send page value!\n")) << said;
  EXPECT_TRUE(said.ends_with("   Error! (0x0)\n")) << said;
  EXPECT_TRUE(console("vc_test writeh 11 0 4 1").ends_with("   Error! (0x0)\n"));
  said = console("vc_test lsi_test 11");
  EXPECT_TRUE(said.ends_with("Error - can not send page value!\n")) << said;
  EXPECT_FALSE(has(said, "cnt = ")) << said;
}

}  // namespace
