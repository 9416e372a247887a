// A power cut armed for a moment of the machine lands there in a life the
// test drives in-process, in the middle of the cache's flushes to slow
// drives, and every acknowledged block reads back at the next start.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

class CutAt : public LivesTest {};

TEST_F(CutAt, ACutArmedForAMomentLandsThereAndKeepsEveryAcknowledgedBlock) {
  life(machine(2, false), [&] {
    ASSERT_NE(run("create 1 0,1 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  zkhost::SimOptions o = machine(2, true);
  life_cut_at(
      o,
      [&] {
        return says("write 0:0:0:0 0 2048 7", "wrote 2048 blocks") && says("latency 0 20", "ok") &&
               says("latency 1 20", "ok") && says("write 0:0:0:0 0 512 8", "wrote 512 blocks");
      },
      "at 30 5", [&] { run("sleep 60"); });
  start(o);
  EXPECT_EQ(run("check 0:0:0:0 0 512 8"), "check ok 512 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 512 1536 7"), "check ok 1536 blocks\n");
}

}  // namespace
