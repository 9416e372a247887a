// A power cut in the middle of an expand: a write acknowledged while the
// expand ran reads back after the next start, once the resumed expand has
// moved the rest of the volume, whichever layout the write went to. The
// first write to a zone the volume never wrote clears its never-written
// mark, which the expand trusts to skip a chunk: that mark is on the drives
// before the write is answered, even while another task's save of the
// configuration is still on its way to a slow drive.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

class ExpandCut : public LivesTest {};

TEST_F(ExpandCut, AWriteAcknowledgedDuringTheExpandReadsBackAfterTheResumedExpand) {
  const std::string level = "5";
  zkhost::SimOptions o = machine(4, true);
  // The first life needs no module (whose memory test is most of a boot).
  life(machine(4, false), [&] {
    ASSERT_NE(run("create " + level + " 0,1,2 8M 64").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  // The new member answers slowly: the first chunk and every save of the
  // configuration wait for it while the host writes above the chunk.
  life_ending_in_a_cut(o, [&] {
    return says("latency 3 2000", "ok") && says("expand 0 0,1,2,3 " + level + " 24576", "expanding U00") &&
           says("write 0:0:0:0 8767 300 5", "wrote 300 blocks") && says("volumes", "state EXPANDING");
  });
  start(o);
  ASSERT_TRUE(volumes_show("blocks 24576 strip 64 state OK")) << volumes();
  EXPECT_EQ(run("check 0:0:0:0 8767 300 5"), "check ok 300 blocks\n");
}

}  // namespace
