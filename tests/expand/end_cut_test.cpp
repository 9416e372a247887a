// A power cut as an expand moves its last chunk and ends: whichever moment
// it takes (the last chunk's write, the zero fill of the growth, the end's
// save of the configuration), the next start serves every block the host
// was acknowledged, from the resumed expand or the finished one, never the
// buffer's zeros nor the growth's zero fill written again over the host's
// writes.
//
// Each row is one life: it checks the row before it, makes the volume
// again, expands it on slow drives, waits for the row's moment by the
// expand's own progress and is cut there.
#include <cstdio>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "bkgnd/expand_services.h"
#include "lives/lives_fixture.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "tasks/io_path.h"

namespace {

struct Board {
  const char* name;
  const char* old_drives;
  const char* new_drives;
  int first_drive;  // five members, then a drive outside the volume
};
void PrintTo(const Board& b, std::ostream* os) { *os << b.name; }

// What the host writes (LBA, blocks, seed). Before the expand: the last
// chunk (blocks 15360-16383 of the 8 MiB volume) whole, and two ranges in
// earlier chunks; the zones between are never written, so the expand skips
// their chunks.
struct Write {
  int lba, count, seed;
};
const Write kWrites[] = {{5013, 300, 1002}, {12956, 128, 1000}, {15360, 739, 1003}, {16099, 1, 1001}, {16100, 284, 1004}};
// Written just before the cut, in the rows that ask for it: into the moved
// last chunk, or into the growth once the unit has left the expand list.
const Write kIntoMovedChunk = {16099, 1, 2001};
const Write kIntoGrowth = {21000, 8, 2002};

constexpr u64 kLastChunk = 15360;

bool last_chunk_in(u8 pass) {
  return IoPathVars.expand_running && xp.chunk_start == kLastChunk && xp.blocks_left_to_expand == 1024 &&
         xp.pass == pass;
}
// The written chunk before the last (the ones between were never written
// and are skipped).
constexpr u64 kChunkBeforeLast = 12288;
bool chunk_before_last_in(u8 pass) {
  return IoPathVars.expand_running && xp.chunk_start == kChunkBeforeLast && xp.pass == pass;
}
// Everything moved: the growth's zero fill, then the end.
bool all_moved() { return IoPathVars.expand_running && xp.blocks_left_to_expand == 0; }
// The unit has left the expand list; the configuration and then the
// progress record are being saved.
bool ended() { return !IoPathVars.expand_running && global_ris && global_ris->array_config.expand_count == 0; }

struct Row {
  const char* moment;
  std::function<bool()> reached;
  int then_ms;                   // firmware time after the moment, before the cut
  const Write* late = nullptr;   // the host's write just before the cut
  bool slow_outsider = false;    // the drive outside the volume answers in a second
};
// Every command of a member takes 50 ms more than it would. The slow drive
// outside the volume holds the end's save of the configuration (which goes
// to every drive) while the host's write to the growth is answered.
// The moments sweep the last chunks: each chunk's read and write, then
// points through the zero fill and the end.
const Row kRows[] = {
    {"the write of the chunk before the last", [] { return chunk_before_last_in(1); }, 20},
    {"the last chunk's read", [] { return last_chunk_in(0); }, 20},
    {"the last chunk's write", [] { return last_chunk_in(1); }, 20},
    {"the growth's zero fill, after a write into the moved chunk", all_moved, 0, &kIntoMovedChunk},
    {"the growth's zero fill, under way", all_moved, 10},
    {"the end's save of the configuration", ended, 20},
    {"the end's save, later", ended, 60},
    {"the end's save, after a write into the growth", ended, 0, &kIntoGrowth, true},
};

class ExpandEndCut : public livestest::LivesTest, public testing::WithParamInterface<Board> {
 protected:
  static std::string write_line(const char* verb, const Write& w) {
    return std::string(verb) + " 0:0:0:0 " + std::to_string(w.lba) + " " + std::to_string(w.count) + " " +
           std::to_string(w.seed);
  }
  std::string drive(int i) { return std::to_string(GetParam().first_drive + i); }

  // The expand the row's cut left is done (resumed or not) and every
  // acknowledged block reads back; what is wrong goes to standard error.
  bool row_kept(const Row& row) {
    if (!volumes_show("blocks 21504 strip 256 state OK")) {
      fprintf(stderr, "after %s: %s", row.moment, volumes().c_str());
      return false;
    }
    auto reads_back = [&](const Write& w) {
      std::string got = run(write_line("check", w));
      if (got == "check ok " + std::to_string(w.count) + " blocks\n") return true;
      fprintf(stderr, "after %s: %s -> %s", row.moment, write_line("check", w).c_str(), got.c_str());
      return false;
    };
    for (const Write& w : kWrites)
      if (!(row.late && row.late->lba == w.lba) && !reads_back(w)) return false;
    return !row.late || reads_back(*row.late);
  }

  // The volume made again, written and expanded on slow drives up to the
  // row's moment.
  bool run_row(const Row& row) {
    if (volumes().find("U00") != std::string::npos && !says("delete 0", "deleted U00")) return false;
    if (!says("create 5 " + std::string(GetParam().old_drives) + " 8M 256", "created U00") ||
        !says("surface delay 0", "surface delay 0"))
      return false;
    for (const Write& w : kWrites)
      if (!says(write_line("write", w), "wrote")) return false;
    for (int i = 0; i < 6; ++i)
      if (!says("latency " + drive(i) + (i < 5 ? " 50" : row.slow_outsider ? " 1000" : " 0"), "ok")) return false;
    if (!says("expand 0 " + std::string(GetParam().new_drives) + " 5 21504", "expanding U00")) return false;
    bool there = false;
    for (int ms = 0; ms < 5000 && !there; ++ms) {
      there = row.reached();
      if (!there) kernel().sleep(1);
    }
    if (!there) {
      fprintf(stderr, "%s never came: %s", row.moment, volumes().c_str());
      return false;
    }
    kernel().sleep(row.then_ms);
    return !row.late || says(write_line("write", *row.late), "wrote");
  }
};

TEST_P(ExpandEndCut, EveryAcknowledgedBlockSurvivesACutAtTheExpandsEnd) {
  zkhost::SimOptions o = machine(6, true, GetParam().name);
  // The life after the last row only checks it (and ends in a cut too,
  // which costs no stop sequence).
  for (size_t row = 0; row <= std::size(kRows); ++row) {
    const bool last = row == std::size(kRows);
    SCOPED_TRACE(last ? std::string("the last life") : std::string("the life cut at ") + kRows[row].moment);
    ASSERT_NO_FATAL_FAILURE(life_ending_in_a_cut(o, [&] {
      return (row == 0 || row_kept(kRows[row - 1])) && (last || run_row(kRows[row]));
    }));
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, ExpandEndCut,
                         testing::Values(Board{"sas", "8,9,10,11", "8,9,10,11,12", 8},
                                         Board{"ahci", "0,1,2,3", "0,1,2,3,4", 0}),
                         [](const testing::TestParamInfo<Board>& i) { return std::string(i.param.name); });

}  // namespace
