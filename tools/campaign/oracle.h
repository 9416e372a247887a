// What the campaign knows a volume must hold: for each block the host wrote
// and the controller acknowledged, the seed of the pattern it wrote there
// (zknrd-sim's `write` and `check`). A write that was not acknowledged
// leaves its blocks either old or new, so they drop out of what is checked
// until the next acknowledged write over them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zkcamp {

struct Extent {
  uint64_t lba = 0;
  uint64_t count = 0;
  uint64_t seed = 0;
  bool operator==(const Extent&) const = default;
};

class Blocks {
 public:
  // An acknowledged write of `count` blocks of `seed`'s pattern at `lba`.
  void written(uint64_t lba, uint64_t count, uint64_t seed) {
    punch(lba, count);
    if (count) runs_[lba] = {lba + count, seed};
  }
  // Blocks whose content is no longer known (a write not acknowledged).
  void unknown(uint64_t lba, uint64_t count) { punch(lba, count); }
  void clear() { runs_.clear(); }
  bool empty() const { return runs_.empty(); }

  // The known blocks in ascending order, neighbours of one seed joined
  // (the pattern is a function of the seed and the block address, so one
  // check covers them).
  std::vector<Extent> extents() const {
    std::vector<Extent> out;
    for (const auto& [start, run] : runs_) {
      if (!out.empty() && out.back().seed == run.seed && out.back().lba + out.back().count == start)
        out.back().count += run.end - start;
      else
        out.push_back({start, run.end - start, run.seed});
    }
    return out;
  }

 private:
  struct Run {
    uint64_t end;
    uint64_t seed;
  };
  // Takes [lba, lba + count) out of every run, keeping the parts outside.
  void punch(uint64_t lba, uint64_t count) {
    if (!count) return;
    const uint64_t end = lba + count;
    auto it = runs_.lower_bound(lba);
    if (it != runs_.begin()) {
      auto before = std::prev(it);
      if (before->second.end > lba) it = before;
    }
    while (it != runs_.end() && it->first < end) {
      const uint64_t start = it->first;
      const Run run = it->second;
      it = runs_.erase(it);
      if (start < lba) runs_[start] = {lba, run.seed};
      if (run.end > end) {
        runs_[end] = {run.end, run.seed};
        break;
      }
    }
  }
  std::map<uint64_t, Run> runs_;  // start -> run
};

// One line of zknrd-sim's `volumes`.
struct UnitRow {
  unsigned unit = 0;
  std::string level;   // "5", "1+0", "n-way"...
  std::string drives;  // "8,9,10"
  uint64_t blocks = 0;
  std::string state;   // "OK", "FAILED"...
  std::string id;      // the volume's identifier: it follows the volume when units are renumbered
};

// The rows of a `volumes` answer; lines of other kinds are passed over.
inline std::vector<UnitRow> parse_units(const std::string& answer) {
  std::vector<UnitRow> rows;
  std::istringstream lines(answer);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 4 || line[0] != 'U' || line.compare(3, 6, " RAID ") != 0) continue;
    std::istringstream w(line);
    std::string word;
    UnitRow r;
    w >> word;
    r.unit = static_cast<unsigned>(std::stoul(word.substr(1)));
    while (w >> word) {
      if (word == "RAID") w >> r.level;
      else if (word == "drives") w >> r.drives;
      else if (word == "blocks") w >> r.blocks;
      else if (word == "state") w >> r.state;
      else if (word == "id") w >> r.id;
    }
    if (!r.id.empty()) rows.push_back(r);
  }
  return rows;
}

// States that say a volume lost drives or data: a volume none of whose
// drives left it nor failed takes none of them.
inline bool says_loss(const std::string& state) {
  return state == "FAILED" || state == "NOT_AVAILABLE" || state == "WRONG_REPLACE" || state == "LOOSE_CABLE";
}

// A unit made over a drive another unit is expanding on waits, NOT_AVAILABLE,
// until that expand is done, as the controller has it: no loss.
inline bool waits_behind_an_expand(const UnitRow& u, const std::vector<UnitRow>& units) {
  if (u.state != "NOT_AVAILABLE") return false;
  auto drives = [](const std::string& list) {
    std::set<std::string> d;
    std::istringstream in(list);
    for (std::string x; std::getline(in, x, ',');) d.insert(x);
    return d;
  };
  const std::set<std::string> mine = drives(u.drives);
  for (const UnitRow& o : units)
    if (o.unit != u.unit && (o.state == "EXPANDING" || o.state == "NEEDS_EXPAND"))
      for (const std::string& d : drives(o.drives))
        if (mine.count(d)) return true;
  return false;
}

// What one `check` answer says against the state the volume was listed in
// just before: the data is intact, the loss was said (a FAILED volume, a
// read the controller refused), or older data was served as good. A volume
// `intact` (made whole, every drive of it present and healthy since, the
// host's path open) may say no loss at all. The rule's name when one is
// broken.
inline std::optional<std::string> judge_check(const std::string& answer, const std::string& state,
                                              bool intact = false) {
  if (answer.find("check ok ") != std::string::npos) return std::nullopt;
  const bool mismatch = answer.find("mismatch at lba") != std::string::npos;
  if (intact && (says_loss(state) || !mismatch)) return std::string("loss-unsuffered");
  if (mismatch && state != "FAILED") return std::string("stale-data");
  return std::nullopt;
}

// Which drives hold the newest copy of the configuration, each by the
// number it has with every place filled. The controller writes the copy to
// the members present at each save, and keeps nothing of its own across a
// restart without the cache module (its own non-volatile memory is reached
// through the module). When every drive that held the newest copy is gone
// at a start (away, or replaced by another machine's drive while the
// machine was off), the start can only load an older copy, from members
// that were away when the later saves and writes were made: no controller
// can know that writes are missing, and the campaign forgets what it knows
// of the volumes' data at that start (`unknowable`). With the module, or
// with any drive of the newest copy there, nothing is excused. The drives
// present after a line stand for the members (a present drive that is no
// member only makes the excuse rarer).
class Carriers {
 public:
  // The drives present after a line the controller answered.
  void saved(const std::set<unsigned>& present) {
    newest_ = present;
    replaced_.clear();
  }
  // Another machine's drive took the drive's place with the machine off.
  void replaced(unsigned drive) { replaced_.insert(drive); }
  // At a start with the drives `away`: whether it cannot know that its
  // configuration copy is old.
  bool unknowable(bool cache, const std::set<unsigned>& away) const {
    if (cache || newest_.empty()) return false;
    for (unsigned d : newest_)
      if (!replaced_.count(d) && !away.count(d)) return false;
    return true;
  }

 private:
  std::set<unsigned> newest_;
  std::set<unsigned> replaced_;
};

}  // namespace zkcamp
