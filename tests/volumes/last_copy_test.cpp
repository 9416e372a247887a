// A volume whose last good copy leaves while a member put back is still
// being brought up (the controller lets a drive put in settle for ten
// seconds before it looks at it, and the removals that arrive meanwhile
// wait behind it): the volume has no good copy left and is FAILED at once,
// not DEGRADED until the returning drive is judged; reads then fail as a
// failed volume's do, and once the returning drive is judged the volume
// stays FAILED rather than serve the blocks that drive missed.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "volumes_fixture.h"

namespace {

struct Row {
  const char* board;
  const char* level;
  const char* drives;
  const char* returning;  // pulled, put back, and being brought up
  const char* leaving;    // pulled while it is
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.board << " RAID " << r.level; }

class LastCopy : public voltest::VolumeTest, public testing::WithParamInterface<Row> {
 protected:
  std::string state() {
    std::string v = run("volumes");
    size_t at = v.find(" state ");
    return at == std::string::npos ? v : v.substr(at + 7, v.find(' ', at + 7) - at - 7);
  }
};

TEST_P(LastCopy, AVolumeWithNoGoodCopyLeftIsFailedAtOnce) {
  const Row& r = GetParam();
  zkhost::SimOptions o = zktest::memory_machine(r.board);
  o.machine.drives = 4;
  boot_machine(o);
  ASSERT_EQ(run(std::string("create ") + r.level + " " + r.drives + " 8M").rfind("created U00\n", 0), 0u);
  ASSERT_EQ(run("write 0:0:0:0 0 64 5"), "wrote 64 blocks\n");
  ASSERT_EQ(run(std::string("pull ") + r.returning), "ok\n");
  ASSERT_EQ(run("sleep 5"), "ok\n");
  ASSERT_EQ(state(), "DEGRADED");
  ASSERT_EQ(run(std::string("insert ") + r.returning), "ok\n");
  ASSERT_EQ(run("sleep 2"), "ok\n");
  ASSERT_EQ(run(std::string("pull ") + r.leaving), "ok\n");
  ASSERT_EQ(run("sleep 1"), "ok\n");
  EXPECT_EQ(state(), "FAILED");
  std::string read = run("check 0:0:0:0 0 64 5");
  EXPECT_NE(read.find("LOGICAL UNIT FAILURE"), std::string::npos) << read;
  ASSERT_EQ(run("sleep 15"), "ok\n");
  EXPECT_EQ(state(), "FAILED");
}

INSTANTIATE_TEST_SUITE_P(Levels, LastCopy,
                         testing::Values(Row{"ahci", "1", "0,1", "0", "1"}, Row{"sas", "1", "8,9", "8", "9"},
                                         Row{"ahci", "5", "0,1,2", "0", "1"}),
                         [](const testing::TestParamInfo<Row>& i) {
                           return std::string(i.param.board) + "_raid" + i.param.level;
                         });

}  // namespace
