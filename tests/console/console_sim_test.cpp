// The console on a booted machine as its users drive it: console lines
// through the proc entry, keys at the serial console, the BMIC
// pass-through, host memory dumps, and zknrd-sim after a lockup.
#include <cstring>
#include <string>

#include "cli/cli_input.h"
#include "cli/uart.h"
#include "cli_fixture.h"
#include "sata/sata_drive.h"
#include "support/sim_cli.h"
#include "support/sim_fixture.h"

namespace {

class ConsoleSim : public zktest::SimTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // Waits until the console ran what it was handed; its output since mark.
  std::string settled(const clitest::ConsoleMark& mark) {
    EXPECT_TRUE(zktest::eventually(kernel(), [] { return cli_console_busy() == 0; }));
    return mark.since();
  }
};

TEST_F(ConsoleSim, LinesThroughTheProcEntry) {
  const struct {
    const char* command;
    const char* said;
  } cases[] = {
      {"console sho", "sho\n   Unknown CLI command, sho\n"},
      {"console SHOW HBA_MODE", "SHOW HBA_MODE\n Dumb HBA mode is OFF.\n"},
      {"console calc 0x10 + 10h", "calc 0x10 + 10h\n16(0x10) + 16(0x10) = 32(0x20)\n"},
      {"console calc 0x10000000000000000 + 0",
       "calc 0x10000000000000000 + 0\n(hex value '0x10000000000000000' too large, treating as 0)\n"
       "   Usage:  calc <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%,d*,d/)> <integer2>\n"},
      {"console calc 2 * 21", "calc 2 * 21\n2(0x2) * 21(0x15) = 42(0x2A)\n"},
      {"console calc result + 0", "calc result + 0\n42(0x2A) + 0(0x0) = 42(0x2A)\n"},
      {"console calc 7 %! 0", "calc 7 %! 0\n7(0x7) %! 0(0x0) = Div-by-0\n"},
      {"console bkgnd", "bkgnd\nAvailable Commands:\n bkgnd process : Show all active background processes\n"},
      {"console bkgnd process x", "bkgnd process x\nInvalid usage: process requires 0 args\n"},
      {"console bkgnd proc", "bkgnd proc\nbkgnd proc Commands:\n"},
      {"console hw board info",
       "hw board info\nSubsystem ID:     0x33111EA7\nVendor ID:        ZK      \nProduct ID:       Q57xr           \n"},
      {"console hw board nothing",
       "hw board nothing\nUnrecognized command nothing\nhw board Commands:\n info : Dump information about the board\n"
       " start : Re-start the board layer\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.command), c.said) << c.command;
  EXPECT_NE(run("console help").find("   crash_dump\nHints:\n"), std::string::npos);

  // 255 characters and the line end are more than the console takes.
  EXPECT_EQ(run("console calc 1 + " + std::string(255 - 9, '1')),
            "error: the console takes lines of at most 254 characters and their newline; this one has 255\n");
  std::string longest = "calc 1 + " + std::string(254 - 10, '0') + "2";
  EXPECT_EQ(run("console " + longest), longest + "\n1(0x1) + 2(0x2) = 3(0x3)\n");

  // A "!" line waits for the heartbeat, which runs it in timer context.
  run("console enable serial output buffer");
  EXPECT_EQ(run("console --nowait !calc 1 + 1"), "");
  EXPECT_EQ(run("skip 1"), "ok\n");
  EXPECT_TRUE(klog_has("1(0x1) + 1(0x1) = 2(0x2)"));
}

TEST_F(ConsoleSim, KeysAtTheSerialConsole) {
  EXPECT_EQ(run("serial calc 5 + 5\\x7f6\\r"), "calc 5 + 5\b \b6\n5(0x5) + 6(0x6) = 11(0xB)\n");
  EXPECT_EQ(run("serial \\e[A\\r"), "calc 5 + 6\n5(0x5) + 6(0x6) = 11(0xB)\n");
  EXPECT_EQ(run("serial calc 1"), "calc 1\n");
  EXPECT_EQ(run("serial \\x20+ 1\\r\\n"), " + 1\n1(0x1) + 1(0x1) = 2(0x2)\n");
  EXPECT_EQ(run("serial \\q"), "error: usage: serial TEXT (escapes \\r \\n \\t \\e \\\\ \\xHH)\n");
}

// Lines the console cannot take whole are refused, not run without their
// tail nor joined to the next text: a serial line past 255 characters, a
// controller command's text past 255, and an ESC before a host line's end.
TEST_F(ConsoleSim, LinesNotTakenWholeDoNotRun) {
  // 256 characters: the last zero would be dropped and block 0x260 marked.
  std::string said = run("serial test mark_ure 0 " + std::string(236, '0') + "2600\\r");
  EXPECT_TRUE(said.ends_with("Line longer than 255 characters; it is not run\n")) << said;
  EXPECT_EQ(sim().machine().sata_drive(0)->uncorrectable_count(), 0u);

  // The ESC takes no line end: the line runs alone and "7" after it.
  EXPECT_EQ(run("console set rebuild_priority 1\x1b"), "set rebuild_priority 1\n");
  EXPECT_EQ(run("console 7"), "7\n   Unknown CLI command, 7\n");
  EXPECT_EQ(run("console test fail_drive \x1b"),
            "test fail_drive \n   Usage:  test fail_drive <drive number> <reason code>\n");
  EXPECT_EQ(run("console 2"), "2\n   Unknown CLI command, 2\n");
  EXPECT_EQ(run("drives").find("failed"), std::string::npos);

  // A controller command's text of 300 characters is refused; the next
  // text runs alone.
  std::string long_text = "calc 1 + " + std::string(289, '0') + "1\n";
  std::string hex;
  char b[3];
  for (unsigned char c : long_text) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(run("passthru 0000000000000000 2700000000006a012c00 out " + hex).find("command_status 0 success"),
            std::string::npos);
  EXPECT_EQ(run("console calc 3 + 4"), "calc 3 + 4\n3(0x3) + 4(0x4) = 7(0x7)\n");
}

// The controller command hands the console exactly what the host sent:
// a short buffer after a long line runs alone.
TEST_F(ConsoleSim, BmicPassThroughRunsWhatTheHostSent) {
  auto hex = [](const std::string& text) {
    std::string h;
    char b[3];
    for (unsigned char c : text) {
      snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  auto pass = [&](const std::string& data) {
    char cdb[32];
    snprintf(cdb, sizeof cdb, "2700000000006a%04x00", static_cast<unsigned>(data.size()));
    return run(std::string("passthru 0000000000000000 ") + cdb + " out " + hex(data));
  };
  const std::string long_line = "calc 100 + 200 + 300 + 400 + 500\n";
  auto answer = [&](const std::string& data) {
    clitest::ConsoleMark mark;
    EXPECT_NE(pass(data).find("command_status 0 success"), std::string::npos);
    return settled(mark);
  };
  answer(long_line);
  std::string padded(16, 0);
  std::memcpy(padded.data(), "calc 1 + 2\n", 11);
  EXPECT_EQ(answer(padded), "calc 1 + 2\n1(0x1) + 2(0x2) = 3(0x3)\n");
  answer(long_line);
  EXPECT_EQ(answer("calc 3 + 4\n"), "calc 3 + 4\n3(0x3) + 4(0x4) = 7(0x7)\n");
  EXPECT_EQ(answer("calc 5"), "calc 5");
}

TEST_F(ConsoleSim, HostMemoryDumpAndSearch) {
  const uint64_t at = 0x40000000ull + (60ull << 20);  // in the transfer buffer, out of the firmware's way
  char* p = static_cast<char*>(kernel().arena().ptr(at));
  std::memcpy(p, "..Needle in the HAYSTACK..", 26);
  char addr[32];
  snprintf(addr, sizeof addr, "0x%llx", static_cast<unsigned long long>(at));
  std::string dump = run(std::string("console host_mem_dump ") + addr + " 32");
  EXPECT_NE(dump.find(" 0x0000: 2E 2E 4E 65 65 64 6C 65 20 69 6E 20 74 68 65 20  ..Needle in the \n"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find(" 0x0010: "), std::string::npos) << dump;
  std::string found = run(std::string("console host_mem_dump ") + addr + " 26 grep=\"haystack\"");
  EXPECT_NE(found.find(" 0x0010: 68 61 79 73 74 61 63 6B"), std::string::npos) << found;
  EXPECT_TRUE(found.ends_with("Search complete\n")) << found;
  // A word as long as the search length compares one position.
  std::string one = run(std::string("console host_mem_dump ") + addr + " 8 grep=..needle");
  EXPECT_NE(one.find(" 0x0000: 2E 2E 6E 65 65 64 6C 65"), std::string::npos) << one;
  EXPECT_NE(run(std::string("console host_mem_dump ") + addr + " 7 grep=..needle")
                .find("   Search length must be >= grep string length\n"),
            std::string::npos);
  const char* usage = "   Usage:  host_mem_dump <addr64> <len> [grep=word]\n";
  EXPECT_NE(run("console host_mem_dump 0 16").find(usage), std::string::npos);
  EXPECT_NE(run(std::string("console host_mem_dump ") + addr + " 16 grep=").find(usage), std::string::npos);
  EXPECT_NE(run("console host_mem_dump 0x90000000 16").find("   Address 0x90000000 not readable\n"),
            std::string::npos);
}

// zknrd-sim after a lockup: the lockup's console still answers; other
// commands are refused; the run ends with status 2.
TEST(ConsoleAfterLockup, ZknrdSimKeepsTheConsole) {
  std::string out;
  int status = zktest::run_simulator("--memory --drives 1 --script -",
                                     "console test lockup\\n"
                                     "console calc 1 + 1\\n"
                                     "serial calc 2 + 2\\\\r\\n"
                                     "skip 1\\n"
                                     "klog 1\\n"
                                     "quit\\n",
                                     &out);
  EXPECT_EQ(status, 2) << out;
  size_t stop = out.find("fatal stop: zknrd: firmware lockup code=0xEF=LU_CLI_FORCED_LOCKUP");
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_NE(out.find("Controller lockup requested via CLI command\n"), std::string::npos) << out;
  EXPECT_NE(out.find("calc 1 + 1\n1(0x1) + 1(0x1) = 2(0x2)\n", stop), std::string::npos) << out;
  EXPECT_NE(out.find("calc 2 + 2\n2(0x2) + 2(0x2) = 4(0x4)\n", stop), std::string::npos) << out;
  EXPECT_NE(out.find("error: the machine is stopped\n", stop), std::string::npos) << out;
}

}  // namespace
