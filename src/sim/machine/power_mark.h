// The mark a powered machine keeps in its data directory while it runs:
// whether backup power is on. A power-off (a cut, or the machine's end)
// takes it away, so a mark found at power-on says the last run ended
// without one (killed outright: SIGKILL, a crash), and the power cut it
// missed is made then, before anything reads the cache module's memory:
// with backup power on, the memory the run left goes to the flash and the
// option ROM brings it back as after any cut; otherwise it is lost, and
// the backup controller says so as it does after a cut. The memory test
// never runs over held lines as though the module had been off.
#pragma once

#include <cstdint>
#include <string>

namespace zksim {

class PowerMark {
 public:
  // data_dir empty: nothing is kept, and nothing is ever missed.
  explicit PowerMark(const std::string& data_dir);

  // At power-on, before the backup controller reads its state: the cut
  // the last run missed, made now, in words (empty when it ended with a
  // power-off). The capacitor is taken as charged: a module that ran
  // charged it.
  std::string make_missed_cut(uint64_t memory_size) const;
  // The machine runs, with backup power on or off.
  void running(bool backup_enabled) const;
  // The power went off.
  void off() const;

 private:
  std::string dir_, path_;
};

}  // namespace zksim
