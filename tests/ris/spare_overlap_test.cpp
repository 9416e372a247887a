// A drive that would be the spare of one volume and hold another's data
// over the same blocks is refused, whichever of the two is asked last: a
// rebuild onto that spare would write over the other volume's data, and
// the next start would drop a configuration that holds both. What the
// drives hold afterwards shows that no rebuild went there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_fixture.h"

namespace spareoverlap {

constexpr auto npos = std::string::npos;

struct Case {
  const char* name;
  std::vector<const char*> make;  // each answered "created", "spares of" or "wrote"
  const char* refused;            // the line that would share the drive
  const char* drive;              // the drive it names
  std::vector<const char*> then;  // fails and waits, then checks answered "check ok"
};

const Case kCases[] = {
    // The spare's drive asked for a new volume: a rebuild of U00 onto
    // D002 would write over U01.
    {"ANewVolumeOnAnotherVolumesSpare",
     {"create 1 0,1 16M", "spare 0 2", "write 0:0:0:0 0 2000 7"},
     "create 0 2 8M",
     "D002",
     {"fail 0", "sleep 60", "check 0:0:0:0 0 2000 7", "fail 1", "check 0:0:0:0 0 2000 7"}},
    // A member of U00 asked as U01's spare: a rebuild of U01 onto D000
    // would write over U00's half there.
    {"AnotherVolumesMemberAsASpare",
     {"create 1 0,1 16M", "create 5 2,3,4 16M", "write 0:0:0:0 0 2000 7", "write 0:0:0:1 0 2000 8"},
     "spare 1 0",
     "D000",
     {"fail 3", "sleep 60", "fail 1", "check 0:0:0:0 0 2000 7", "check 0:0:0:1 0 2000 8"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SpareOverlap : public zktest::SimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SpareOverlap, IsRefusedAndNoRebuildGoesThere) {
  const Case& c = GetParam();
  zkhost::SimOptions o = zktest::memory_machine();
  o.machine.drives = 5;
  ASSERT_EQ(boot(o), 0);
  for (const char* line : c.make) {
    const std::string said = run(line);
    EXPECT_TRUE(said.find("created") != npos || said.find("spares of") != npos || said.find("wrote") != npos)
        << line << ": " << said;
    run("surface delay 0");
  }
  const std::string before = run("volumes");
  const std::string said = run(c.refused);
  EXPECT_NE(said.find(std::string("set_cfg: ") + c.drive + " would be a spare of one unit and hold data of another"),
            npos)
      << said;
  EXPECT_NE(said.find("refused"), npos) << said;
  EXPECT_EQ(run("volumes"), before);
  for (const char* line : c.then) {
    const std::string out = run(line);
    if (std::string(line).rfind("check", 0) == 0) EXPECT_EQ(out.rfind("check ok", 0), 0u) << line << ": " << out;
  }
}

INSTANTIATE_TEST_SUITE_P(SetConfig, SpareOverlap, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace spareoverlap
