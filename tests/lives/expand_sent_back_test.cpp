// A unit's own configuration sent back while its expand is queued or
// running (here a spare added, as a storage tool does it: the configuration
// read back, the spare map set, the buffer sent with SET_CONFIG): the
// expand stays. Until it ends, the unit's data lies wholly or in part in
// the layout it had, which only the expand's records know; dropped, the
// unit would go on in its new layout over blocks that are not its data.
// Every block the host was acknowledged, before and after the spare, reads
// back at the next start, whether the life ended in a quit or a power cut.
#include <cstdio>
#include <ostream>
#include <string>

#include "bkgnd/expand_services.h"
#include "lives/lives_fixture.h"
#include "tasks/io_path.h"

namespace {

struct SentBackRow {
  const char* name;
  const char* level;
  const char* members;
  const char* expand;  // the expand's drives and level
  bool running;        // the expand is under way (a member made slow) when the spare is added, else queued
  bool cut;            // the life ends in a power cut, else in a quit
};

void PrintTo(const SentBackRow& row, std::ostream* os) { *os << row.name; }

class ExpandSentBack : public livestest::LivesTest, public testing::WithParamInterface<SentBackRow> {};

TEST_P(ExpandSentBack, TheExpandStaysAndEveryAcknowledgedBlockReadsBack) {
  const SentBackRow& row = GetParam();
  const zkhost::SimOptions o = machine(5, true);
  bool expanding = false;
  auto body = [&] {
    if (!says(std::string("create ") + row.level + " " + row.members + " 16M 128", "created U00") ||
        !says("surface delay 0", "surface delay 0") || !says("write 0:0:0:0 0 2000 3", "wrote 2000 blocks"))
      return false;
    if (!row.running && !says("background suspend", "background suspended")) return false;
    if (row.running && !says("latency 1 20", "ok")) return false;
    if (!says(std::string("expand 0 ") + row.expand, "expanding U00")) return false;
    if (row.running) {
      bool under_way = false;
      for (int ms = 0; ms < 20000 && !under_way; ++ms) {
        under_way = IoPathVars.expand_running && xp.chunk_start > 0;
        if (!under_way) kernel().sleep(1);
      }
      if (!under_way) {
        fprintf(stderr, "the expand never got under way: %s", volumes().c_str());
        return false;
      }
    }
    if (!says("write 0:0:0:0 8250 43 1", "wrote 43 blocks") || !says("spare 0 4", "spares of U00 set")) return false;
    // A life cut can tell the state only in its output; the next life's
    // checks show what a dropped expand loses.
    expanding = says("volumes", row.running ? "state EXPANDING" : "state NEEDS_EXPAND");
    return says("write 0:0:0:0 100 43 2", "wrote 43 blocks");
  };
  if (row.cut) {
    ASSERT_NO_FATAL_FAILURE(life_ending_in_a_cut(o, body));
  } else {
    life(o, [&] { ASSERT_TRUE(body()); });
    EXPECT_TRUE(expanding);
  }
  life(o, [&] {
    for (const char* check : {"check 0:0:0:0 8250 43 1", "check 0:0:0:0 100 43 2", "check 0:0:0:0 143 1857 3"}) {
      const std::string want = std::string("check ok ") + (std::string(check).ends_with(" 3") ? "1857" : "43") +
                               " blocks\n";
      EXPECT_EQ(run(check), want) << check;
    }
    EXPECT_TRUE(volumes_show("blocks 32768 strip 128 state OK spare D004")) << volumes();
    EXPECT_EQ(run("check 0:0:0:0 8250 43 1"), "check ok 43 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 0 100 3"), "check ok 100 blocks\n");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ExpandSentBack,
    testing::Values(SentBackRow{"raid4_to_raid5_queued_quit", "4", "0,1,2", "0,1,2 5", false, false},
                    SentBackRow{"raid4_to_raid5_queued_cut", "4", "0,1,2", "0,1,2 5", false, true},
                    SentBackRow{"raid5_more_drives_running_quit", "5", "0,1,2", "0,1,2,3 5", true, false},
                    SentBackRow{"raid1_to_raid5_running_cut", "1", "0,1", "0,1,2 5", true, true}),
    [](const testing::TestParamInfo<SentBackRow>& i) { return std::string(i.param.name); });

}  // namespace
