/*
 * Translates drive speeds to and from text, and works out when a request ends on a drive that
 * serves one at a time. DriveMechanism remembers when the drive falls idle and which block follows
 * the last request; finish() uses both and moves them on, so its results depend on the order of
 * calls. A mutex guards this state and the speed.
 */
#include "media/drive_speed.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zksim {

std::string DriveSpeed::text() const {
  if (instant()) return "instant";
  char b[64];
  // 150000000 bytes/s and 8500000 ns give "150MB/s,8.5ms", a form parse_drive_speed() reads.
  snprintf(b, sizeof b, "%gMB/s,%gms", static_cast<double>(bytes_per_s) / 1e6, static_cast<double>(access_ns) / 1e6);
  return b;
}

namespace {

// A decimal number from min to max, with an optional unit after it.
bool number_with_unit(const std::string& text, const char* unit, double min, double max, double* out) {
  std::string t = text;
  const std::string u = unit;
  // A unit with no number before it is left as it is and then fails the test of the first
  // character.
  if (t.size() > u.size() && t.compare(t.size() - u.size(), u.size(), u) == 0) t.resize(t.size() - u.size());
  // Keeps out what strtod would take but a speed may not be: blanks, signs, "inf" and "nan".
  if (t.empty() || !(isdigit(static_cast<unsigned char>(t[0])) || t[0] == '.')) return false;
  char* end = nullptr;
  errno = 0;
  double v = strtod(t.c_str(), &end);
  if (*end || errno == ERANGE || !std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool parse_drive_speed(const std::string& text, DriveSpeed* out) {
  if (text == "instant") {
    *out = {};
  } else if (text == "sata") {
    *out = DriveSpeed::sata();
  } else if (text == "sas") {
    *out = DriveSpeed::sas();
  } else if (text == "ssd") {
    *out = DriveSpeed::ssd();
  } else {
    auto comma = text.find(',');
    if (comma == std::string::npos) return false;
    // Both parts are parsed into locals first, so a refused text leaves the caller's speed
    // unchanged.
    double rate, ms;
    if (!number_with_unit(text.substr(0, comma), "MB/s", 1, 100000, &rate) ||
        !number_with_unit(text.substr(comma + 1), "ms", 0, 1000, &ms))
      return false;
    *out = {static_cast<int64_t>(std::llround(ms * 1e6)), static_cast<uint64_t>(std::llround(rate * 1e6))};
  }
  return true;
}

void DriveMechanism::set_speed(const DriveSpeed& s) {
  std::lock_guard lk(mu_);
  speed_ = s;
}

DriveSpeed DriveMechanism::speed() const {
  std::lock_guard lk(mu_);
  return speed_;
}

int64_t DriveMechanism::finish(int64_t now, uint64_t lba, uint64_t blocks, uint32_t block_size) {
  std::lock_guard lk(mu_);
  // An instant drive leaves the idle time and next block as they were.
  if (speed_.instant()) return now;
  // A request made while the drive is busy waits for the one before. At 100 MB/s with 4 ms access,
  // 2000 blocks of 512 bytes take 4 + 10.24 ms, or 10.24 ms alone when they follow on from the
  // last request.
  int64_t start = std::max(now, busy_until_);
  int64_t t = lba == next_lba_ ? 0 : speed_.access_ns;
  if (speed_.bytes_per_s) {
    // Floating point, because bytes times 1e9 passes 64 bits from about 18.4 GB.
    long double bytes = static_cast<long double>(blocks) * block_size;
    t += static_cast<int64_t>(bytes * 1e9L / static_cast<long double>(speed_.bytes_per_s));
  }
  busy_until_ = start + t;
  next_lba_ = lba + blocks;
  return busy_until_;
}

void DriveMechanism::reset() {
  std::lock_guard lk(mu_);
  busy_until_ = 0;
  // No ordinary request starts at this block, so the next one pays the access time.
  next_lba_ = UINT64_MAX;
}

}  // namespace zksim
