// The cut-down of a failing scenario: removes whole lives, then runs of
// actions (halving their length down to one) while the same rule still
// breaks, within a number of trial runs.
#pragma once

#include <cstddef>
#include <vector>

namespace zkcamp {

// Life: anything with a vector `actions`. still(lives): true while the
// rule still breaks.
template <class Life, class Still>
std::vector<Life> cut_down(std::vector<Life> lives, Still still, int budget) {
  auto trial = [&](const std::vector<Life>& c) {
    if (budget <= 0) return false;
    --budget;
    return still(c);
  };
  for (size_t i = 0; i < lives.size() && lives.size() > 1;) {
    std::vector<Life> c = lives;
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
    if (trial(c))
      lives = std::move(c);
    else
      ++i;
  }
  auto total = [](const std::vector<Life>& l) {
    size_t n = 0;
    for (const Life& life : l) n += life.actions.size();
    return n;
  };
  // The lives with the actions at flat positions [at, at + n) left out.
  auto without = [](std::vector<Life> l, size_t at, size_t n) {
    size_t base = 0;
    for (Life& life : l) {
      const size_t size = life.actions.size();
      const size_t from = at > base ? at - base : 0;
      const size_t to = at + n > base ? at + n - base : 0;
      if (from < size && to > from)
        life.actions.erase(life.actions.begin() + static_cast<std::ptrdiff_t>(from),
                           life.actions.begin() + static_cast<std::ptrdiff_t>(to < size ? to : size));
      base += size;
    }
    return l;
  };
  size_t chunk = 1;
  while (chunk * 2 <= total(lives) / 2) chunk *= 2;
  for (; chunk >= 1; chunk /= 2) {
    for (size_t at = 0; at < total(lives);) {
      std::vector<Life> c = without(lives, at, chunk);
      if (trial(c))
        lives = std::move(c);
      else
        at += chunk;
    }
  }
  return lives;
}

}  // namespace zkcamp
