// Named failure points of the kernel interface (allocations, mappings,
// thread creation, timers). A test arms a point to fail some calls.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace zkplat {

class Faults {
 public:
  // The next `times` calls after `skip` successful ones fail (times < 0: all).
  void arm(const std::string& point, int times = 1, int skip = 0);
  void disarm(const std::string& point);
  void clear();
  // Called by the kernel interface: true when this call must fail.
  bool hit(const std::string& point);
  int hits(const std::string& point) const;

 private:
  struct Point {
    int skip = 0;
    int times = 0;
    int hits = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Point> points_;
};

}  // namespace zkplat
