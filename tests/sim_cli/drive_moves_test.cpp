// A drive put in another place by hand is in one place: it leaves the one
// it came from, the drive the new place had stays aside until it is put
// back (here, in the place the first one left), and the next start finds
// each drive where it was left.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

struct MoveCase {
  const char* name;
  const char* options;
  const char* create;   // two volumes, one drive each
  const char* swap;     // both drives pulled, each put in the other's place
  const char* place_a;  // how the run lists the first place's drive
  const char* place_b;
};

class DriveMoves : public ::testing::TestWithParam<MoveCase> {};

// The serial number the start line of a place shows.
std::string serial_at(const std::string& out, const std::string& place) {
  size_t at = out.find(place);
  if (at == std::string::npos) return {};
  at = out.find(" serial ", at);
  return at == std::string::npos ? std::string() : out.substr(at + 8, out.find('\n', at) - at - 8);
}

TEST_P(DriveMoves, ASwappedPairIsInOnePlaceEachAndStaysSwapped) {
  const MoveCase& c = GetParam();
  zktest::TempDir dir("../dev/shm/zkmoves");
  const std::string options = std::string(c.options) + " --data " + dir.path() + " --drive-size 64M --script -";
  std::string first;
  ASSERT_EQ(zktest::run_simulator(options, std::string(c.create) + "quit\\n", &first), 0) << first;
  const std::string a = serial_at(first, c.place_a), b = serial_at(first, c.place_b);
  ASSERT_FALSE(a.empty() || b.empty() || a == b) << first;

  std::string moved;
  zktest::run_simulator(options, std::string(c.swap) + "drives\\nquit\\n", &moved);
  // Each drive is listed once, in the other's place; nothing is left to put back.
  for (const std::string& serial : {a, b}) {
    const size_t at = moved.find("serial \"" + serial + "\"");
    EXPECT_NE(at, std::string::npos) << moved;
    EXPECT_EQ(moved.find("serial \"" + serial + "\"", at + 1), std::string::npos) << moved;
  }
  EXPECT_NE(moved.find("error: " + std::string(c.place_a).substr(0, std::string(c.place_a).size() - 1)),
            std::string::npos)
      << "the place a drive left then filled again is not empty\n"
      << moved;

  std::string next;
  zktest::run_simulator(options, "volumes\\nquit\\n", &next);
  EXPECT_EQ(serial_at(next, c.place_a), b) << next;
  EXPECT_EQ(serial_at(next, c.place_b), a) << next;
  // Two volumes, each still its own.
  const size_t id0 = next.find(" id "), id1 = next.find(" id ", id0 + 1);
  ASSERT_NE(id1, std::string::npos) << next;
  EXPECT_NE(next.substr(id0, 37), next.substr(id1, 37)) << next;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, DriveMoves,
    ::testing::Values(MoveCase{"ahci", "--drives 4", "create 0 0 16M\\ncreate 0 1 16M\\n",
                               "pull 0\\npull 1\\ninsert 1 0\\ninsert 0 1\\ninsert 0\\n", "port 0:", "port 1:"},
                      MoveCase{"sas", "--board sas --drives 4", "create 0 8 16M\\ncreate 0 9 16M\\n",
                               "pull 8\\npull 9\\ninsert 9 8\\ninsert bay:0 9\\ninsert bay:0\\n", "bay 0 ", "bay 1 "}),
    [](const ::testing::TestParamInfo<MoveCase>& i) { return std::string(i.param.name); });

}  // namespace
