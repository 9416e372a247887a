// What the simulator prints explains itself: codes come with their
// meaning, a refusal for something the machine lacks names it, a power cut
// says what became of the cache, and `help` lists the commands by topic,
// one short line each, with a command's whole usage on asking.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/sim_cli.h"
#include "support/sim_fixture.h"
#include "zk_nrd/zknrd.h"

namespace {

class CodesAndHelp : public zktest::SimTest {
 protected:
  bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
};

TEST_F(CodesAndHelp, CodesComeWithTheirMeaning) {
  ASSERT_EQ(boot(zktest::memory_machine("ahci", true)), 0);
  ASSERT_TRUE(has(run("create 5 0,1,2 16M"), "created U00"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  struct Case {
    const char* command;
    const char* said;
  };
  const Case cases[] = {
      {"fail 1", "failed D001"},
      {"drives", " failure 4 (failed by the host)"},
      {"write 0:0:0:0 40000 8 1", "sense 70000500000000"},  // the raw bytes stay
      {"write 0:0:0:0 40000 8 1", " (ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE)\n"},
      {"cache", "disable_code "},
      {"ioctl setnodename other", "rc 0\nthe driver takes the name and ignores it"},
      {"ioctl setintinfo 5 3", "rc 0\nthe driver takes the setting and ignores it"},
      {"accept 7", "refused: command_status 1 target_status sense_key 0x3 asc 0x11 ascq 0x00 (MEDIUM ERROR: "
                   "UNRECOVERED READ ERROR)\n"},
  };
  for (const Case& c : cases) {
    std::string said = run(c.command);
    EXPECT_TRUE(has(said, c.said)) << c.command << ":\n" << said;
  }
  std::string cache = run("cache");
  if (has(cache, "enabled no")) {
    EXPECT_TRUE(has(cache, "\ndisable_reason ")) << cache;
  }
}

TEST_F(CodesAndHelp, WhatTheMachineLacksAndWhatAPowerCutDidAreSaid) {
  std::string out;
  EXPECT_EQ(zktest::run_simulator("--memory --drives 4 --drive-size 64M --drive-speed instant --script -",
                                  "create 5 0,1,2 16M\\nexpand 0 0,1,2,3\\ncache volume 0 on\\npower-cut\\n", &out),
            3)
      << out;
  EXPECT_TRUE(has(out, "missing: the cache module (an expand stages its data in the module's memory; start with "
                       "--cache)\n"))
      << out;
  EXPECT_TRUE(has(out, "\nmissing: the cache module (start with --cache)\n")) << out;
  EXPECT_TRUE(has(out, "power cut: no cache module: nothing was held in cache memory")) << out;
}

TEST_F(CodesAndHelp, HelpListsTheCommandsByTopicAndGivesAWholeUsageOnAsking) {
  ASSERT_EQ(boot(), 0);
  std::string help = run("help");
  for (const char* topic : {"volumes and data:\n", "drives and faults:\n", "cache and power:\n", "background work:\n",
                            "management and pass-through:\n", "console and diagnostics:\n", "the machine:\n"})
    EXPECT_TRUE(has(help, topic)) << topic;
  // Volumes come first, and every line is short.
  EXPECT_EQ(help.rfind("volumes and data:\n  create LEVEL DRIVES", 0), 0u) << help;
  std::istringstream lines(help);
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 112u) << l;
  // What a usage says matches what the command does.
  const struct {
    const char* command;
    const char* says;
  } usages[] = {
      {"help latency", "MS milliseconds (0-60000)"},
      {"help events", "read one event of the saved log, the next the host has not read"},
  };
  for (const auto& u : usages) EXPECT_TRUE(has(run(u.command), u.says)) << u.command << ": " << run(u.command);
  const std::string whole = run("help create");
  EXPECT_EQ(whole.rfind("create LEVEL DRIVES [SIZE] [STRIP] [rpi]: make a volume (LEVEL 0,", 0), 0u) << whole;
  EXPECT_EQ(run("? create"), whole);
  EXPECT_EQ(run("help nothing"), "error: no command 'nothing' (help lists them)\n");
}

// --help gives each board's count of drive ports as the boards refuse more.
TEST(Options, HelpGivesEachBoardsDrivePorts) {
  std::string help;
  ASSERT_EQ(zktest::run_simulator("--help", "", &help), 0);
  EXPECT_NE(help.find("at most the board's drive ports: 6 on the\n                         AHCI boards, 16 on the "
                      "SAS boards (8 with --direct, one a phy)"),
            std::string::npos)
      << help;
  const struct {
    const char* options;
    const char* ports;
  } boards[] = {
      {"--board ahci", "has 6 drive ports"},       {"--board ahci-b", "has 6 drive ports"},
      {"--board ahci-c", "has 6 drive ports"},     {"--board sas", "has 16 drive ports"},
      {"--board sas-blade", "has 16 drive ports"}, {"--board sas --direct", "has 8 drive ports"},
  };
  for (const auto& b : boards) {
    std::string out;
    EXPECT_EQ(zktest::run_simulator(std::string(b.options) + " --memory --drives 32 --script -", "quit\\n", &out), 64)
        << b.options << out;
    EXPECT_NE(out.find(b.ports), std::string::npos) << b.options << ": " << out;
  }
}

// A refusal says what happened in words: the driver's (a controller that
// does not answer, a line too long for the console) as much as the
// controller's.
TEST_F(CodesAndHelp, RefusalsSayWhatHappened) {
  ASSERT_EQ(boot(), 0);
  ASSERT_TRUE(has(run("drives"), "D000 present"));
  const std::string long_line = "console show " + std::string(300, 'x');
  EXPECT_EQ(run(long_line), "error: the console takes lines of at most 254 characters and their newline; this one has " +
                                std::to_string(long_line.size() - 8) + "\n");
  EXPECT_TRUE(has(run("attr 0:2:0:0 timeout 0"), "error: timeout takes no value 0 (seconds, 1-86400)\n"));
  // The driver refuses pass-through commands while the controller has left
  // a reset or a probe unanswered.
  __atomic_store_n(&disk_h_ptr->not_answering, 1u, __ATOMIC_RELEASE);
  const struct {
    const char* command;
    const char* said;
  } cases[] = {
      {"drives", "error: the controller does not answer\n"},
      {"volumes", "error: the controller does not answer\n"},
      {"mp status", "error: the controller does not answer\n"},
      {"pms start", "error: the controller does not answer\n"},
      {"passthru 0000000000000000 260000000000110100000000 in 256", "rc -5 EIO\nerror: the controller does not answer\n"},
  };
  // (The driver's own kernel-log line may come first.)
  for (const auto& c : cases) {
    const std::string said = run(c.command);
    EXPECT_TRUE(said.ends_with(c.said)) << c.command << ":\n" << said;
  }
  __atomic_store_n(&disk_h_ptr->not_answering, 0u, __ATOMIC_RELEASE);
  EXPECT_TRUE(has(run("drives"), "D000 present"));
}

}  // namespace
