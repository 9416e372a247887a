// A scenario: a machine, its volumes and several lives on one data
// directory, generated from a seed or replayed as written, and checked
// against the oracle after every action that can lose data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zkcamp {

// One life: the options zknrd-sim starts with (after --data DIR) and the
// lines of its script. A line "# verify" (a comment to zknrd-sim) is where
// the campaign lists the volumes and checks every block it knows.
// A donor life (`donor` "PLACE DRIVE") runs in a data directory of its
// own; its drive image DRIVE then takes the place PLACE of the scenario's
// directory (a foreign drive, there at the next start); "PLACES DRIVES",
// comma lists of each, brings a whole drive set.
struct Life {
  std::vector<std::string> options;
  std::vector<std::string> actions;
  std::string donor;
};

struct RunConfig {
  std::string sim;       // the zknrd-sim program
  std::string work;      // where data directories are made
  double limit = 10;     // real seconds a line may take
  bool trace = false;    // every line and its answer to standard error
};

struct Outcome {
  std::vector<Life> lives;                     // the actions as run
  std::vector<std::vector<std::string>> script;  // per life, every line zknrd-sim ran (the replay)
  std::string rule;                            // the rule broken, empty when none
  std::string detail;                          // the line and the answer that broke it
  // The tally.
  std::string board;
  std::set<std::string> levels;                // levels of the volumes created
  std::map<std::string, int> kinds;            // actions by kind
  int checks = 0;
};

// Generates the scenario of `seed` and runs it.
Outcome run_seed(uint64_t seed, const RunConfig& cfg);
// Runs lives as written (a cut-down trial or a replay).
Outcome run_lives(const std::vector<Life>& lives, const RunConfig& cfg, uint64_t tag);
// The lives as `--- OPTIONS` and script lines, as zknrd-sim runs them.
std::string replay_text(const Outcome& o);

}  // namespace zkcamp
