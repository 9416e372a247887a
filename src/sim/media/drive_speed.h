// How long a drive takes to move blocks, in firmware time: the time to reach
// a block that does not follow the last one moved (seek and rotation), and
// the rate at which the medium moves data. A drive moves one run at a time;
// a command's answer is due once its run has moved.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zksim {

struct DriveSpeed {
  int64_t access_ns = 0;     // to reach a block that does not follow the last one moved
  uint64_t bytes_per_s = 0;  // the media rate; 0: data moves in no time

  bool instant() const { return access_ns == 0 && bytes_per_s == 0; }
  bool operator==(const DriveSpeed&) const = default;

  // Plausible drives of each kind: a 7200 rpm SATA disk, a 10k rpm SAS
  // disk and a solid-state drive.
  static constexpr DriveSpeed sata() { return {12'000'000, 150'000'000}; }
  static constexpr DriveSpeed sas() { return {7'000'000, 180'000'000}; }
  static constexpr DriveSpeed ssd() { return {100'000, 500'000'000}; }
  // "instant", or "150MB/s,12ms" (the rate in decimal megabytes a second,
  // the access time in milliseconds, both as given).
  std::string text() const;
};

// "instant", "sata", "sas", "ssd" or "MB/s,ms" (like 150,12 or 150MB/s,12ms:
// a rate from 1 to 100000 MB/s, an access time from 0 to 1000 ms); false
// for anything else.
bool parse_drive_speed(const std::string& text, DriveSpeed* out);

// The moving part of a drive: it moves one run of blocks at a time, in the
// order they come; a run that follows the last one needs no access time.
class DriveMechanism {
 public:
  void set_speed(const DriveSpeed& s);
  DriveSpeed speed() const;
  bool instant() const { return speed().instant(); }
  // The firmware time at which a run of `blocks` blocks of `block_size`
  // bytes at `lba`, handed to the drive at `now`, has moved: after every
  // run handed to it before. `now` when the drive is instant.
  int64_t finish(int64_t now, uint64_t lba, uint64_t blocks, uint32_t block_size);
  // A reset: what the drive was moving is dropped.
  void reset();

 private:
  mutable std::mutex mu_;
  DriveSpeed speed_;
  int64_t busy_until_ = 0;
  uint64_t next_lba_ = UINT64_MAX;
};

}  // namespace zksim
