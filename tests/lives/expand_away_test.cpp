// A start with a member away from a unit whose expand is pending: the unit
// waits for the member as a whole. Every block not yet moved is served
// through the unit's pre-expand layout (all of them while the expand only
// waits to start); a write taken there would go round the absent member,
// and the member would come back as current at the next start without it.
// So the waiting unit takes no write in either layout, and the start with
// the member back finds the unit whole, its expand then ending, with what
// the host wrote before.
#include <ostream>
#include <string>

#include "bkgnd/expand_services.h"
#include "lives/lives_fixture.h"
#include "tasks/io_path.h"

namespace {

struct AwayRow {
  const char* name;
  const char* board;
  const char* level;
  const char* members;
  const char* expand;  // the expand's drives and level
  const char* slow;    // the member made slow so that a running expand is cut midway
  bool running;        // the expand had started before the life ended (in a power cut)
};

void PrintTo(const AwayRow& row, std::ostream* os) { *os << row.name; }

class ExpandAway : public livestest::LivesTest, public testing::WithParamInterface<AwayRow> {
 protected:
  zkhost::SimOptions board() {
    zkhost::SimOptions o = machine(4, true, GetParam().board);
    if (std::string(GetParam().board) == "sas-blade") o.machine.phy_enable = 0x0f;
    return o;
  }
};

TEST_P(ExpandAway, TheUnitWaitsForItsMemberAndTakesNoWriteUntilItIsBack) {
  const AwayRow& row = GetParam();
  const zkhost::SimOptions o = board();
  life(o, [&] {
    ASSERT_NE(run(std::string("create ") + row.level + " " + row.members + " 10000 128").find("created U00"),
              std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 7740 186 3"), "wrote 186 blocks\n");
  });
  if (!row.running) {
    life(o, [&] {
      ASSERT_EQ(run("background suspend"), "background suspended\n");
      ASSERT_EQ(run(std::string("expand 0 ") + row.expand), "expanding U00\n");
    });
  } else {
    ASSERT_NO_FATAL_FAILURE(life_ending_in_a_cut(o, [&] {
      if (!says(std::string("latency ") + row.slow + " 50", "ok") ||
          !says(std::string("expand 0 ") + row.expand, "expanding U00"))
        return false;
      for (int ms = 0; ms < 20000; ++ms) {
        if (IoPathVars.expand_running && xp.chunk_start >= 1024) return true;
        kernel().sleep(1);
      }
      fprintf(stderr, "the expand never got under way: %s", volumes().c_str());
      return false;
    }));
  }
  bool took = false;
  zkhost::SimOptions away = o;
  away.machine.empty_ports = 1u << 0;
  life(away, [&] {
    EXPECT_NE(volumes().find("state LOOSE_CABLE"), std::string::npos) << volumes();
    // Blocks the expand has not moved yet: the pre-expand layout.
    const std::string wrote = run("write 0:0:0:0 7403 203 4");
    took = wrote.find("wrote") != std::string::npos;
    EXPECT_FALSE(took) << wrote;
  });
  life(o, [&] {
    EXPECT_TRUE(volumes_show("blocks 10000 strip 128 state OK")) << volumes();
    EXPECT_EQ(run("check 0:0:0:0 7740 186 3"), "check ok 186 blocks\n");
    if (took) EXPECT_EQ(run("check 0:0:0:0 7403 203 4"), "check ok 203 blocks\n");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ExpandAway,
    testing::Values(AwayRow{"blade_raid4_queued_relayout", "sas-blade", "4", "9,10,8,11", "9,10,8,11", "", false},
                    AwayRow{"sas_raid1_queued_growth", "sas", "1", "8,9", "8,9,10 5", "", false},
                    AwayRow{"ahci_raid5_running_growth", "ahci", "5", "0,1,2", "0,1,2,3 5", "3", true}),
    [](const testing::TestParamInfo<AwayRow>& i) { return std::string(i.param.name); });

}  // namespace
