// Every drive a data directory makes has a serial number no earlier drive
// of that directory had, and keeps it beside its image from start to start,
// on either board: a blank put in a member's place is a new drive and is
// rebuilt, never a member pulled earlier taken back in sync.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

bool says(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

size_t times_in(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The serial number after `head` on the line that starts with it.
std::string serial_after(const std::string& text, const std::string& head) {
  size_t at = text.find("\n" + head);
  if (at == std::string::npos) return "";
  at = text.find(" serial ", at);
  if (at == std::string::npos) return "";
  at += 8;
  return text.substr(at, text.find_first_of(" \n", at) - at);
}

TEST(NewDriveSerials, ABlankPutInAfterARestartIsANewDriveAndIsRebuilt) {
  const struct Board {
    const char* options;
    const char* members;
    const char* pulled;
    const char* kept;
    const char* banner;  // the start's line of the pulled drive's place
    const char* place;   // the `machine` line of that place
  } boards[] = {
      {"", "0,1", "1", "0", "port 1: ", "port 1 link "},
      {"--board sas", "8,9", "9", "8", "bay 1 (drive D009): ", "bay 1 sas "},
  };
  for (const Board& b : boards) {
    SCOPED_TRACE(b.options[0] ? b.options : "ahci");
    zktest::TempDir dir("zkserial");
    const std::string options = std::string(b.options) + " --data " + dir.path() +
                                " --drives 3 --drive-size 64M --drive-speed instant --script -";
    const std::string pull = std::string("pull ") + b.pulled + "\\n", blank = std::string("insert ") + b.pulled + " blank\\n";
    std::string life[4];
    // 1: the volume, and a blank for one member; 2: another blank, after a
    // write the pulled drive missed; 3: a third blank while hot-plug events
    // are held; 4: the next start.
    ASSERT_EQ(zktest::run_simulator(options, std::string("create 1 ") + b.members + " 32M\\nwrite 0:0:0:0 0 64 7\\n" +
                                                  pull + blank + "sleep 30\\nquit\\n",
                                    &life[0]),
              0)
        << life[0];
    ASSERT_EQ(zktest::run_simulator(options, pull + "write 0:0:0:0 64 64 8\\n" + blank + "sleep 30\\nquit\\n", &life[1]), 0)
        << life[1];
    ASSERT_EQ(zktest::run_simulator(options + " --klog",
                                    "background suspend nohotplug\\n" + pull + blank +
                                        "sleep 5\\nbackground resume\\nsleep 30\\nmachine\\nquit\\n",
                                    &life[2]),
              0)
        << life[2];
    ASSERT_EQ(zktest::run_simulator(options + " --klog",
                                    std::string("sleep 30\\nfail ") + b.kept +
                                        "\\ncheck 0:0:0:0 0 64 7\\ncheck 0:0:0:0 64 64 8\\nquit\\n",
                                    &life[3]),
              0)
        << life[3];
    // The drive each start finds in the place: the first, then each
    // life's blank; the third life's blank keeps its serial at the next.
    std::set<std::string> serials;
    for (const std::string& l : life) {
      std::string serial = serial_after(l, b.banner);
      EXPECT_FALSE(serial.empty()) << l;
      serials.insert(serial);
    }
    EXPECT_EQ(serials.size(), 4u) << "a blank took an earlier drive's serial";
    EXPECT_EQ(serial_after(life[2], b.place), serial_after(life[3], b.banner)) << life[2];
    // The blank is rebuilt (in its life, or at the latest at the next
    // start) and serves both writes once the other member is gone.
    EXPECT_TRUE(says(life[2] + life[3], "Starting rebuild U00")) << life[2] << life[3];
    EXPECT_EQ(times_in(life[3], "check ok 64 blocks\n"), 2u) << life[3];
  }
}

}  // namespace
