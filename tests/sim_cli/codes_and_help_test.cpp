// What the simulator prints explains itself: codes come with their
// meaning, a refusal for something the machine lacks names it, a power cut
// says what became of the cache, and `help` lists the commands by topic,
// one short line each, with a command's whole usage on asking.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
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
      // A pulled drive is listed where it was, as the machine has it.
      {"pull 2", "ok\n"},
      {"drives", " pulled from port 2\n"},
      {"machine", "port 2 link down empty"},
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
                      "SAS boards; with --direct one on each adapter phy:\n                         8 on sas, 4 on "
                      "sas-blade\n"),
            std::string::npos)
      << help;
  // The exit statuses' text is sentences.
  EXPECT_NE(help.find("next start in its data directory.\nAfter a fatal stop the firmware's console still "
                      "answers"),
            std::string::npos)
      << help;
  const struct {
    const char* options;
    const char* ports;
  } boards[] = {
      {"--board ahci", "from 0 to 6 on board 'ahci',"},
      {"--board ahci-b", "from 0 to 6 on board 'ahci-b',"},
      {"--board ahci-c", "from 0 to 6 on board 'ahci-c',"},
      {"--board sas", "from 0 to 16 on board 'sas',"},
      {"--board sas-blade", "from 0 to 16 on board 'sas-blade',"},
      {"--board sas --direct", "from 0 to 8 on board 'sas' with --direct,"},
      {"--board sas-blade --direct", "from 0 to 4 on board 'sas-blade' with --direct,"},
  };
  for (const auto& b : boards) {
    std::string out;
    EXPECT_EQ(zktest::run_simulator(std::string(b.options) + " --memory --drives 32 --script -", "quit\\n", &out), 64)
        << b.options << out;
    EXPECT_NE(out.find(b.ports), std::string::npos) << b.options << ": " << out;
  }
  // A count that is none, and places to leave empty that no drive takes,
  // are refused with the board's own range.
  const struct {
    const char* options;
    const char* says;
  } refused[] = {
      {"--drives x", "--drives takes a count from 0 to 6 on board 'ahci', not 'x'"},
      {"--drives 6x --board sas", "--drives takes a count from 0 to 16 on board 'sas', not '6x'"},
      {"--board sas --direct --drives -1", "--drives takes a count from 0 to 8 on board 'sas' with --direct, not '-1'"},
      {"--board sas --drives 3 --empty 8,9,10", "bay 8 is not one of the 3 drives' bays"},
      {"--drives 3 --empty 1,4", "port 4 is not one of the 3 drives' ports"},
      {"--board sas-blade --direct --drives 5",
       "--drives takes a count from 0 to 4 on board 'sas-blade' with --direct, not '5'"},
      // Places the machine does not have, named by its own range.
      {"--ssd 7", "--ssd takes drive ports 0-5 of board 'ahci' like 1,3, not '7'"},
      {"--board sas --ssd 20", "--ssd takes bays 0-15 of board 'sas' like 1,3, not '20'"},
      {"--board sas --direct --ssd 1,8", "--ssd takes bays 0-7 of board 'sas' with --direct like 1,3, not '1,8'"},
      {"--drives 3 --empty 6", "--empty takes drive ports 0-5 of board 'ahci' like 1,3, not '6'"},
      {"--board sas-blade --direct --sata 4", "--sata takes bays 0-3 of board 'sas-blade' with --direct like 1,3"},
      // What hangs off the cache module's buses is nothing without it.
      {"--capacitor 30", "--capacitor needs the cache module (--cache)"},
      {"--backplane", "--backplane needs the cache module (--cache)"},
      {"--bp-nvram 1:absent", "--bp-nvram needs the cache module (--cache)"},
      {"--carrier 1:2:absent", "--carrier needs the cache module (--cache)"},
      {"--board sas-blade --phy-enable 0x0f", "--phy-enable needs the cache module (--cache)"},
      {"--mpi-misc-ctrl 4", "--mpi-misc-ctrl needs the cache module (--cache)"},
  };
  for (const auto& r : refused) {
    std::string out;
    EXPECT_EQ(zktest::run_simulator(std::string(r.options) + " --memory --script -", "quit\\n", &out), 64)
        << r.options << out;
    EXPECT_NE(out.find(r.says), std::string::npos) << r.options << ": " << out;
  }
}

// A seed the environment names that is no number is refused, not taken as
// the default (nor wrapped, nor cut to its largest value).
TEST(Options, ASeedThatIsNoNumberIsRefused) {
  // A seeded run of the suite keeps its own seed for the tests after this.
  const char* given = getenv("ZK_MODEL_SEED");
  const std::optional<std::string> kept = given ? std::optional<std::string>(given) : std::nullopt;
  for (const char* seed : {"abc", "12x", "-1", "0x", "99999999999999999999"}) {
    std::string out;
    setenv("ZK_MODEL_SEED", seed, 1);
    const int status = zktest::run_simulator("--memory --script -", "quit\\n", &out);
    if (kept)
      setenv("ZK_MODEL_SEED", kept->c_str(), 1);
    else
      unsetenv("ZK_MODEL_SEED");
    EXPECT_EQ(status, 64) << seed << ": " << out;
    EXPECT_NE(out.find(std::string("ZK_MODEL_SEED takes a number from 0 to 2^64-1, decimal or 0x hexadecimal, not '") +
                       seed + "'"),
              std::string::npos)
        << seed << ": " << out;
  }
}

// An expand is refused for its own reason: a size no drive holds by the
// tool, a size past the drives by the controller, with no word on the
// cache module unless the controller names it.
TEST_F(CodesAndHelp, AnExpandIsRefusedForItsOwnReason) {
  zkhost::SimOptions o = zktest::memory_machine("ahci");
  o.machine.drives = 4;
  ASSERT_EQ(boot(o), 0);
  ASSERT_TRUE(has(run("create 5 0,1,2 16M"), "created U00"));
  const struct {
    const char* command;
    const char* says;
    bool cache_named;
  } cases[] = {
      {"expand 0 0,1,2,3 5 99999999999999999999", "error: SIZE is ", false},
      {"expand 0 0,1,2,3 5 1T", "set_cfg: too many blocks", false},
      {"expand 0 0,1,2,3", "cache_prob=1", true},
  };
  for (const auto& c : cases) {
    const std::string said = run(c.command);
    EXPECT_TRUE(has(said, c.says)) << c.command << ":\n" << said;
    EXPECT_EQ(has(said, "missing: the cache module"), c.cache_named) << c.command << ":\n" << said;
  }
}

// Words a command does not take are refused with its usage, the command
// not run: every command that takes no argument, and a form of one that
// takes a fixed number.
TEST_F(CodesAndHelp, WordsACommandDoesNotTakeAreRefused) {
  ASSERT_EQ(boot(), 0);
  int none = 0;
  for (const auto& [name, usage] : zkhost::Simulator::command_help()) {
    if (usage.rfind(name + ": ", 0) != 0) continue;
    ++none;
    EXPECT_EQ(run(name + " junk"), "error: usage: " + name + "\n") << usage;
  }
  EXPECT_GE(none, 10);
  const struct {
    const char* line;
    const char* said;
  } cases[] = {
      {"cache disable junk", "error: usage: cache | cache volume N on|off | cache disable | cache flush [disable] "
                             "[action N]\n"},
      {"cache junk", "error: usage: cache | cache volume N on|off | cache disable | cache flush [disable] [action N]\n"},
      {"mp status junk", "error: usage: mp DRIVE [a|b] | save [DRIVE] | refresh DRIVE | clear DRIVE [PHRASEFILE] | "
                           "errlog DRIVE [clear] | params DRIVE [set PARAM VALUE] | delay [MINUTES] | status | raw "
                           "DRIVE | corrupt DRIVE OFFSET\n"},
      {"surface delay 0 1", "error: usage: surface | surface delay N\n"},
      {"events cancel now", "error: usage: events [SECONDS] | events saved [oldest] | events notify OPTIONS [SECONDS] "
                            "| events cancel\n"},
      {"fail 1 2", "error: usage: fail DRIVE\n"},
      {"help create x", "error: usage: help [COMMAND]\n"},
      // Free words for the ioctls, each of which takes its own.
      {"ioctl rescan junk", "error: usage: ioctl [-32] rescan (it takes no argument)\n"},
      {"ioctl -32 pciinfo 1", "error: usage: ioctl [-32] pciinfo (it takes no argument)\n"},
      {"ioctl setintinfo 5 3 1", "error: usage: ioctl setintinfo DELAY COUNT\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.said) << c.line;
  // Nothing of it ran: the controller still answers and D001 is not failed.
  EXPECT_TRUE(has(run("drives"), "D001 present")) << run("drives");
  EXPECT_TRUE(has(run("mp errlog 0"), "errors_logged 0\n"));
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
  EXPECT_EQ(run("attr 0:2:0:0 driver_disabled 1"), "error: no attribute driver_disabled\n");
  // An AHCI board has no SAS adapter: nothing is sent, so no drive logs
  // the request as an error of its own.
  EXPECT_EQ(run("fwdiag query 1"), "error: this board has no SAS adapter: nothing sent\n");
  EXPECT_EQ(run("mpi facts"), "error: this board has no SAS adapter: nothing sent\n");
  EXPECT_TRUE(has(run("mp errlog 0"), "errors_logged 0\n")) << run("mp errlog 0");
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
      // Not a volume that is missing, nor a command left with it.
      {"spare 0 2", "error: the controller does not answer\n"},
      {"split 0 1", "error: the controller does not answer\n"},
      {"resync 0 1", "error: the controller does not answer\n"},
      {"events", "error: the controller does not answer\n"},
      {"events saved", "error: the controller does not answer\n"},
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
