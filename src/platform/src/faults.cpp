/*
 * Makes named points fail on demand: arm() sets how often, and code passing a point asks hit()
 * whether to fail now.
 */
#include "zkplat/faults.h"

namespace zkplat {

void Faults::arm(const std::string& point, int times, int skip) {
  std::lock_guard lk(mu_);
  auto& p = points_[point];
  p.skip = skip;
  p.times = times;
}

void Faults::disarm(const std::string& point) {
  std::lock_guard lk(mu_);
  auto it = points_.find(point);
  if (it != points_.end()) it->second.times = 0;
}

void Faults::clear() {
  std::lock_guard lk(mu_);
  points_.clear();
}

bool Faults::hit(const std::string& point) {
  std::lock_guard lk(mu_);
  auto it = points_.find(point);
  if (it == points_.end() || it->second.times == 0) return false;
  auto& p = it->second;
  // Skipped passes come first: after arm(p, 2, 1), four calls give false, true, true, false. A
  // negative count is not lowered, so it does not run out.
  if (p.skip > 0) {
    --p.skip;
    return false;
  }
  if (p.times > 0) --p.times;
  ++p.hits;
  return true;
}

int Faults::hits(const std::string& point) const {
  std::lock_guard lk(mu_);
  auto it = points_.find(point);
  return it == points_.end() ? 0 : it->second.hits;
}

}  // namespace zkplat
