// The console parser: splitting, the first-word table, help, calc, and the
// dispatch of registered commands with its prefix rules.
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using Parser = clitest::CliUnitTest;

// Runs whole console lines through the fixture's line(), which returns what the line printed, and
// compares that text exactly. The tests cover the built-in first words, the forced mode that
// blocks some commands, and commands registered at run time. Registered commands all call record,
// which leaves its arguments in the shared vector called, so a test can tell a line that ran from
// one that was refused. The calc result and the forced flag carry over from line to line, so the
// order of lines within a test matters.
TEST_F(Parser, CalcAnswersEveryOperatorAndKeepsItsResult) {
  // Operands are unsigned 64-bit, so 5 - 7 wraps to 2^64 - 2. A shift count is taken modulo 64: 1
  // << 65 shifts by one and gives 2. Commas separate words as spaces do, which makes 1,+,2 three
  // words.
  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"calc 0x10 + 10h", "16(0x10) + 16(0x10) = 32(0x20)\n"},
      {"calc 5 - 7", "5(0x5) - 7(0x7) = 18446744073709551614(0xFFFFFFFFFFFFFFFE)\n"},
      {"calc 6 * 7", "6(0x6) * 7(0x7) = 42(0x2A)\n"},
      {"calc 7 / 2", "7(0x7) / 2(0x2) = 3(0x3)\n"},
      {"calc 7 % 4", "7(0x7) % 4(0x4) = 3(0x3)\n"},
      {"calc 12 & 10", "12(0xC) & 10(0xA) = 8(0x8)\n"},
      {"calc 12 | 3", "12(0xC) | 3(0x3) = 15(0xF)\n"},
      {"calc 12 ^ 10", "12(0xC) ^ 10(0xA) = 6(0x6)\n"},
      {"calc 1 << 65", "1(0x1) << 65(0x41) = 2(0x2)\n"},
      {"calc 256 >> 4", "256(0x100) >> 4(0x4) = 16(0x10)\n"},
      {"calc 7 / 0", "7(0x7) / 0(0x0) = Div-by-0\n"},
      {"calc 7 %! 0", "7(0x7) %! 0(0x0) = Div-by-0\n"},
      {"calc 7 /! 0", "7(0x7) /! 0(0x0) = Div-by-0\n"},
      {"calc 3 d* 4", "3(0x3) d* 4(0x4) = Unrecognized operation\n"},
      {"calc d005 * 2", "(drive & unit numbers don't require leading D/U, treating as 005)5(0x5) * 2(0x2) = 10(0xA)\n"},
      {"calc zz + 1", "(invalid numeric value 'zz' treated as 0)\n"
                      "   Usage:  calc <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%,d*,d/)> <integer2>\n"},
      {"calc 1,+,2", "1(0x1) + 2(0x2) = 3(0x3)\n"},
      {"calc 1 +", "   Usage:  calc <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%,d*,d/)> <integer2>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.line), c.said) << c.line;
  // Only a computed result is kept.
  EXPECT_EQ(line("calc 2 * 21"), "2(0x2) * 21(0x15) = 42(0x2A)\n");
  // Neither this line nor the next yields a number, so the 42 has to survive both; a stored 0
  // would turn the last answer into 0(0x0) + 0(0x0) = 0(0x0).
  line("calc 1 / 0");
  line("calc 1 x 1");
  EXPECT_EQ(line("calc result + 0"), "42(0x2A) + 0(0x0) = 42(0x2A)\n");
}

// Built-in first words need their full spelling, so sho and showx both fail, unlike registered
// commands, which accept a longer word. Unquoted words are lowered before the lookup; quoted text
// keeps its case and its quotes.
TEST_F(Parser, FirstWordsMatchExactlyAfterLowering) {
  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"sho", "   Unknown CLI command, sho\n"},
      {"SHOW THREADS", "show_threads is only available in RTOS_THREADX\n"},
      {"showx", "   Unknown CLI command, showx\n"},
      {"\"Keep Case\" too", "   Unknown CLI command, \"Keep Case\"\n"},
      {"!calc 1 + 1", "1(0x1) + 1(0x1) = 2(0x2)\n"},
      {"  \t ", ""},
      {"// any words", ""},
      {"reset", "   Unknown CLI command, reset\n"},
      {"crash_dump", "   Unknown CLI command, crash_dump\n"},
      {"set x", "Unrecognized set parameter, x\n"},
      {"hal kek", "   Unrecognized hal parameter, kek\n"},
      {"log stop", "   Lreq log wasn't enabled.\n   Preq log wasn't enabled.\n   DMA log wasn't enabled.\n"},
      {"ciss_hex 0x100", "   Unknown ciss_hex command 0x100\n"},
      {"vc_test readh 10 0 16", "   Invalid device handle!\n"},
      {"test lumora_gpio", "This firmware does not support Lumora.\n"},
      {"help me", "   Enter a command with no args for a list of supported args.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.line), c.said) << c.line;

  // The list follows a fixed order, so adding, removing or moving a first word changes this text.
  // A listed word can still be answered as unknown, as reset and crash_dump are above.
  std::string help = line("help");
  std::string expected = "Available commands are:\n";
  for (const char* w : {"help", "set", "show", "test", "hal", "bmic", "bmic_hex", "ciss", "ciss_hex", "mem_dump",
                        "mem_dump_dw", "csp_nvram", "log", "reset", "mem_poke", "host_mem_dump", "host_mem_dump_dw",
                        "rom", "calc", "vc_test", "//", "lu_cache", "hw", "services", "resource", "uart", "bkgnd",
                        "crash_dump"})
    expected += std::string("   ") + w + "\n";
  expected +=
      "Hints:\n   ! prefix forces execution in ISR context (otherwise bkgnd).\n"
      "   Hit any key during lengthy serial output to abort.\n";
  EXPECT_EQ(help, expected);
}

TEST_F(Parser, ForcedLinesRefuseWhatMustNotRunThere) {
  // The flag is set directly and the lines carry no ! prefix. calc still answers, so the block is
  // decided by command, and test erase shows it reaching a subcommand.
  cli_command_forced = 1;
  const char* sorry = "   Sorry that CLI command is disallowed in lock-up & ISR context\n";
  EXPECT_EQ(line("bmic 11"), sorry);
  EXPECT_EQ(line("test erase pattern=1 pdrive=0"), sorry);
  EXPECT_EQ(line("calc 1 + 1"), "1(0x1) + 1(0x1) = 2(0x2)\n");
  // With the flag down, bmic gets past the mode check and fails on its command code instead.
  cli_command_forced = 0;
  EXPECT_EQ(cli_check_invalid_mode(), 0u);
  EXPECT_EQ(line("bmic 0x100"), "   Unknown bmic command 0x100\n");
}

// What the fixture's registered commands were called with.
std::vector<std::string> called;

// Keeps the latest call only: its words, then # and the count. An empty vector means the handler
// did not run, while a call without arguments leaves #0.
int record(int count, char** words, int*) {
  called.clear();
  for (int i = 0; i < count; ++i) called.emplace_back(words[i]);
  called.emplace_back("#" + std::to_string(count));
  return 0;
}

TEST_F(Parser, RegisteredCommandsDispatchByPrefix) {
  // The last argument is the number of words the command must be given. A null second name, as for
  // echo, puts the command directly under the first word.
  cli_register("hw", "board", "start", record, "Re-start the board layer", 0);
  cli_register("hw", "board", "info", record, "Dump information about the board", 0);
  cli_register("hw", nullptr, "echo", record, "Echo thirty words", 30);
  cli_register("services", nullptr, "restart", record, "Restart service", 1);

  // The listing does not follow registration order: start, info, echo went in, and echo, info,
  // start come out.
  EXPECT_EQ(line("hw"),
            "Available Commands:\n hw echo : Echo thirty words\n hw board info : Dump information about the board\n"
            " hw board start : Re-start the board layer\n");
  const std::string board_list =
      "hw board Commands:\n info : Dump information about the board\n start : Re-start the board layer\n";
  EXPECT_EQ(line("hw board"), board_list);
  EXPECT_EQ(line("hw board info x"), "Invalid usage: info requires 0 args\n");
  EXPECT_EQ(line("hw board nothing"), "Unrecognized command nothing\n" + board_list);
  // An unknown second word is echoed in the heading of an empty list, with no error line.
  EXPECT_EQ(line("hw nothing"), "hw nothing Commands:\n");
  EXPECT_EQ(line("services restart"), "Invalid usage: restart requires 1 args\n");

  // Starting from empty makes the #0 below proof that this line reached record.
  called.clear();
  EXPECT_EQ(line("hw board info"), "");
  EXPECT_EQ(called, std::vector<std::string>{"#0"});
  // A word matches a registered text it begins with.
  line("hw boards infox");
  EXPECT_EQ(called, std::vector<std::string>{"#0"});
  // The argument arrives lowered as well: Drive is recorded as drive.
  line("services restarting Drive");
  EXPECT_EQ(called, (std::vector<std::string>{"drive", "#1"}));

  // A line of 32 words runs whole; one with more words than the console
  // reads is refused, not run without its tail.
  std::string many = "hw echo";
  // hw, echo and these 30 words make exactly 32, and 30 is also the count echo was registered
  // with.
  for (int i = 1; i <= 30; ++i) many += " w" + std::to_string(i);
  called.clear();
  EXPECT_EQ(line(many), "");
  // Thirty words plus the count entry. ASSERT stops the test here, because the next line indexes
  // element 29.
  ASSERT_EQ(called.size(), 31u);
  EXPECT_EQ(called[29], "w30");
  called.clear();
  EXPECT_EQ(line(many + " w31"), "   More than 32 words in the line; it is not run\n");
  // The quoted pair counts as one word, the 33rd, and is refused just like a plain one.
  EXPECT_EQ(line(many + " \"w31 w32\""), "   More than 32 words in the line; it is not run\n");
  EXPECT_TRUE(called.empty());
}

}  // namespace
