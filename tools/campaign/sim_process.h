// One life of a scenario: zknrd-sim running a script on a data directory,
// in a process of its own, fed one line at a time. After each line the
// campaign sends `time`, whose one-line answer (the firmware time) marks
// where the line's answer ends; the marker changes nothing in the machine
// and is left out of every replay.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zkcamp {

class SimProcess {
 public:
  // Starts `sim --data DIR OPTIONS --script -` in directory `cwd` (where
  // files a script names are), standard error into `stderr_file`. The
  // boot's answer is read like a line's.
  SimProcess(const std::string& sim, const std::string& dir, const std::vector<std::string>& options,
             const std::string& stderr_file, const std::string& cwd);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  enum class End { Answered, Exited, TimedOut };
  struct Answer {
    End end = End::Answered;
    std::string text;
    double at = -1;  // the firmware time (seconds) when it ended, -1 when not known
  };
  // The boot's answer (everything before the first marker).
  Answer boot(double limit_seconds);
  // Sends one line and reads its answer, for at most `limit_seconds` of
  // real time (then the process is killed).
  Answer run(const std::string& line, double limit_seconds);
  // Closes its standard input (zknrd-sim then unloads and exits as at
  // `quit`) and reads what it says until it exits.
  Answer close_input(double limit_seconds);
  // Waits for the process to end (killing it after `limit_seconds`); its
  // wait status.
  int finish(double limit_seconds);

 private:
  Answer read_answer(double limit_seconds);
  pid_t pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string pending_;
  bool exited_ = false;
  int status_ = 0;
};

// The marker and the start of its answer line (then SECONDS " s").
inline constexpr const char* kMarker = "time";
inline constexpr const char* kMarkerAnswer = "firmware time ";

}  // namespace zkcamp
