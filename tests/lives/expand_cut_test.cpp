// A power cut in the middle of an expand: a write acknowledged while the
// expand ran reads back after the next start, once the resumed expand has
// moved the rest of the volume, whichever layout the write went to. The
// first write to a zone the volume never wrote clears its never-written
// mark, which the expand trusts to skip a chunk: that mark is on the drives
// before the write is answered, even while another task's save of the
// configuration is still on its way to a slow drive.
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>

#include "bkgnd/expand_services.h"
#include "lives/lives_fixture.h"
#include "support/power_cut.h"
#include "tasks/io_path.h"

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

// A power cut at any moment of an expand's first chunks keeps every block
// the host was acknowledged: a RAID 1 becomes a RAID 5 over a third drive
// on drives of their own speed, as the host left it (its writes held as
// write-back lines when the expand is asked for, or its cache off), and
// the expand is cut at each moment of the table, as a signal's cut lands:
// while the held lines are written before the cache lends the chunk
// buffer, then in each pass of the first two chunks. The next start
// resumes the expand where its progress record says and ends it.
struct CutBoard {
  const char* name;
  const char* old_drives;
  const char* new_drives;
};
struct CutMoment {
  const char* moment;
  std::function<bool()> reached;  // none: the cut is armed before the expand is asked for
  int then_ms;                    // firmware time after the moment, before the cut
};
bool in_chunk(u64 start, u8 pass) {
  return IoPathVars.expand_running && xp.chunk_start == start && xp.pass == pass;
}
const CutMoment kCutMoments[] = {
    {"the held lines' write before the loan", nullptr, 2},
    {"the first chunk's read", [] { return in_chunk(0, 0); }, 4},
    {"the first chunk's write, under way", [] { return in_chunk(0, 1); }, 8},
    {"the second chunk's write", [] { return in_chunk(512, 1); }, 8},
};

class ExpandCutMoments : public LivesTest, public testing::WithParamInterface<std::tuple<CutBoard, bool>> {
 protected:
  const CutBoard& board() { return std::get<0>(GetParam()); }
  bool held_lines() { return std::get<1>(GetParam()); }
  // The volume the last life's cut left reads back whole once its expand
  // is done (an expand the cut kept from being answered may not have
  // been taken).
  bool kept(const CutMoment& m) {
    std::string layout = m.reached ? "RAID 5 drives " + std::string(board().new_drives) + " " : "";
    if (!volumes_show(layout + "blocks 16384 strip 256 state OK")) {
      fprintf(stderr, "after a cut at %s: %s", m.moment, volumes().c_str());
      return false;
    }
    // The backup is armed again after the restore: the cache runs.
    if (!says("cache", "enabled yes")) return false;
    for (const char* check : {"check 0:0:0:0 0 2048 81", "check 0:0:0:0 5013 300 84"}) {
      std::string got = run(check);
      if (got.rfind("check ok", 0) == 0) continue;
      fprintf(stderr, "after a cut at %s: %s -> %s", m.moment, check, got.c_str());
      return false;
    }
    return true;
  }
  // Makes and writes the volume again, asks for the expand and is cut at
  // the moment.
  bool cut_at(const CutMoment& m) {
    // The flash, erased after a restore, takes the next backup only once the
    // erase is done: a cut before would fail the backup, and the cache would
    // lend the expand nothing.
    if (!says("sleep 30", "ok")) return false;
    if (volumes().find("U00") != std::string::npos && !says("delete 0", "deleted U00")) return false;
    if (!says("create 1 " + std::string(board().old_drives) + " 8M 256", "created U00") ||
        !says("surface delay 0", "surface delay 0") || (!held_lines() && !says("cache volume 0 off", "")) ||
        !says("write 0:0:0:0 0 2048 81", "wrote") || !says("write 0:0:0:0 5013 300 84", "wrote"))
      return false;
    if (!m.reached) zktest::cut_power_in_ms(sim(), m.then_ms);
    if (!says("expand 0 " + std::string(board().new_drives) + " 5", "expanding U00")) return false;
    if (m.reached) {
      bool there = false;
      for (int ms = 0; ms < 5000 && !there; ++ms) {
        there = m.reached();
        if (!there) kernel().sleep(1);
      }
      if (!there) {
        fprintf(stderr, "%s never came: %s", m.moment, volumes().c_str());
        return false;
      }
      zktest::cut_power_in_ms(sim(), m.then_ms);
    }
    kernel().sleep(1000);
    fprintf(stderr, "the cut at %s never came\n", m.moment);
    return false;
  }
};

TEST_P(ExpandCutMoments, EveryAcknowledgedBlockSurvivesACutInTheFirstChunks) {
  zkhost::SimOptions o = machine(4, true, board().name);
  o.machine.drive_speed = std::nullopt;
  for (size_t row = 0; row <= std::size(kCutMoments); ++row) {
    const bool last = row == std::size(kCutMoments);
    SCOPED_TRACE(last ? std::string("the last life") : std::string("the life cut at ") + kCutMoments[row].moment);
    ASSERT_NO_FATAL_FAILURE(life_ending_in_a_cut(o, [&] {
      return (row == 0 || kept(kCutMoments[row - 1])) && (last || cut_at(kCutMoments[row]));
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, ExpandCutMoments,
                         testing::Combine(testing::Values(CutBoard{"ahci", "0,1", "0,1,2"},
                                                          CutBoard{"sas", "8,9", "8,9,10"}),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<CutBoard, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "_held_lines" : "_cache_off");
                         });

}  // namespace
