// Simulator commands of the cache module's backup power: a power cut (the
// machine stops at once, as when the mains go) and the super-capacitor's
// state and faults.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <iostream>
#include <ostream>
#include <string>

#include "simulator.h"

namespace zkhost {

namespace {

using Cap = zksim::BackupController::Capacitor;

// A decimal number of units with at most `digits` places after the point,
// in units of 10^-digits, at most `max` of them; nothing for anything else.
std::optional<int64_t> decimal_units(const std::string& text, int digits, int64_t max) {
  // The text is split at its first point. Without one, find returns npos, so substr takes the
  // whole text and the fraction stays empty. A second point stays in the fraction, where the digit
  // check below refuses it.
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Both "5." and ".5" are refused: the whole part must be there, and a point must have digits
  // after it. Nine whole digits at most keep the scaled value inside int64 even with nine decimal
  // places, since it stays below 10^18.
  if (whole.empty() || whole.size() > 9 || static_cast<int>(frac.size()) > digits ||
      (dot != std::string::npos && frac.empty()))
    return std::nullopt;
  // This also refuses signs and blanks, so stoll cannot throw and the result is never negative.
  for (char c : whole + frac)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = std::stoll(whole);
  // Each pass appends one decimal place, taking 0 once the fraction has run out. "2.5" with six
  // digits starts at 2, becomes 25 and then gains five zeros: 2500000, which is 2.5 ms in
  // nanoseconds.
  for (int i = 0; i < digits; ++i) v = v * 10 + (i < static_cast<int>(frac.size()) ? frac[i] - '0' : 0);
  if (v > max) return std::nullopt;
  return v;
}

// The power goes where the cut lands: no driver removal, stop sequence or
// flush runs, and the run ends with the status it has so far.
[[noreturn]] void cut_the_power(Simulator& sim, bool brownout) {
  // The messages go to std::cout and not to a command's stream, because an armed cut gets here
  // long after the command that armed it has returned.
  std::cout << "power cut: " << sim.machine().power_loss(brownout) << "\n";
  std::cout.flush();
  // Not every stream: the main thread may hold standard input's lock,
  // waiting for the next line, when the cut lands on another thread.
  std::fflush(stdout);
  // _exit runs no destructors and flushes no stdio buffers, so whatever is still buffered here
  // would be lost without these flushes.
  std::fflush(stderr);
  ::_exit(sim.status_so_far());
}

}  // namespace

// The command has two paths. With no time it cuts the power on the spot; with at or at-time it
// checks all its words first and then arms a callback that makes the same cut later.
const SimCommand power_cut_cmd(
    "power-cut",
    "power-cut [brownout] | power-cut at MS [STEP] [brownout] | power-cut at-time SECONDS [STEP] [brownout]: the "
    "power goes at once (no driver removal, stop sequence or flush) and the run ends; the cache module's memory goes "
    "to flash when backup power is on and the capacitor charged (a brown-out keeps it on the capacitor), else it is "
    "lost. With at, the power goes later, at a step of the machine (a switch from one firmware actor to the next): "
    "after MS milliseconds of firmware time from now (0-86400000, to the nanosecond like 2.5), then STEP more steps "
    "(default 0); with at-time, at firmware time SECONDS (to the nanosecond) and its step STEP, as a signal's cut "
    "names the moment it landed at. A run of one script and seed reaches the same moment, so the cut lands at the "
    "same place in the firmware; the commands after it run until then. One cut is armed at a time (a later one "
    "replaces it)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      const char* usage =
          "error: usage: power-cut [brownout] | power-cut at MS [STEP] [brownout] | power-cut at-time SECONDS [STEP] "
          "[brownout]\n";
      // a[0] is the command's own name, so one word is the plain cut and two words can only be the
      // brownout form.
      if (a.size() <= 2) {
        bool brownout = a.size() == 2 && a[1] == "brownout";
        if (a.size() == 2 && !brownout) {
          out << usage;
          return;
        }
        // The run ends here: what the command says goes out at once.
        out.flush();
        // This call does not return, so the code below can count on a[1] and a[2] being there.
        cut_the_power(sim, brownout);
      }
      const bool relative = a[1] == "at";
      if (!relative && a[1] != "at-time") {
        out << usage;
        return;
      }
      size_t n = a.size();
      // The optional last word is taken off the count, which leaves n at 3 without STEP and at 4
      // with it. "power-cut at brownout" has three words but n becomes 2, and it ends in the usage
      // message.
      const bool brownout = a.back() == "brownout";
      if (brownout) --n;
      // Both forms end up in nanoseconds: milliseconds with six places or seconds with nine. The
      // bound for at is 86400000 ms, one day, written in nanoseconds.
      std::optional<int64_t> ns = relative ? decimal_units(a[2], 6, 86'400'000'000'000)
                                           : decimal_units(a[2], 9, zkplat::Clock::kMaxNs);
      // STEP is parsed when n is 4 and is 0 otherwise. An n outside 3 to 4 also gets the 0 here
      // and is refused by the next check.
      std::optional<uint64_t> steps = n == 4 ? parse_count(a[3], 1'000'000'000'000ull) : std::optional<uint64_t>(0);
      if (n < 3 || n > 4 || !ns || !steps) {
        out << usage;
        return;
      }
      zksim::StepCut& cuts = sim.cuts();
      // The callback outlives this call, so it holds brownout by value. It holds the simulator by
      // reference, which therefore has to exist for as long as the cut is armed.
      auto cut = [&sim, brownout](const zksim::StepCut::Step& s) {
        std::cout << "the power cut lands at " << zksim::StepCut::describe(s) << "\n";
        cut_the_power(sim, brownout);
      };
      if (relative) {
        cuts.arm_from_now(*ns, *steps, cut);
        out << "power cut armed: step " << *steps << " from firmware time "
            << zksim::StepCut::seconds(sim.kernel().sched().now_ns() + *ns) << " s on\n";
        return;
      }
      const zksim::StepCut::Step at{*ns, *steps};
      const zksim::StepCut::Step next = sim.kernel().sched().next_step();
      // Moments are ordered by time first and by step index within the same time. If the next step
      // is index 2 at some time, index 1 at that time has passed, while index 2 itself can still
      // be armed.
      if (at.ns < next.ns || (at.ns == next.ns && at.index < next.index)) {
        out << "error: that moment has passed: the machine's next step is at " << zksim::StepCut::describe(next)
            << "\n";
        return;
      }
      cuts.arm(at, cut);
      out << "power cut armed for " << zksim::StepCut::describe(at) << "\n";
    });

const SimCommand capacitor_cmd(
    "capacitor",
    "capacitor charging SECONDS | absent | present | short | open | voltage | charge-error | clear: the cache module's "
    "super-capacitor drains and is charged again after SECONDS of firmware time, is pulled or put back, or shows a "
    "fault (clear: charged and without fault)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      const char* usage =
          "error: usage: capacitor charging SECONDS | absent | present | short | open | voltage | charge-error | "
          "clear\n";
      zksim::BackupController* b = sim.machine().backup_controller();
      if (!b) {
        out << "error: no cache module (start with --cache)\n";
        return;
      }
      // The words are turned into a state and a duration first, so a usage error returns before
      // the capacitor is touched. The duration stays 0 for every state but charging.
      Cap c;
      int64_t seconds = 0;
      if (a.size() == 3 && a[1] == "charging") {
        char* end = nullptr;
        long long v = strtoll(a[2].c_str(), &end, 10);
        // An empty text needs its own test, because strtoll then leaves end at the terminator just
        // as after a full number. "12x" leaves end at the x. A number too large for long long
        // comes back as LLONG_MAX and fails the range.
        if (a[2].empty() || *end || v < 1 || v > 100000) {
          out << usage;
          return;
        }
        seconds = v;
        c = Cap::Charging;
      } else if (a.size() == 2 && a[1] == "absent") {
        c = Cap::Absent;
      } else if (a.size() == 2 && (a[1] == "present" || a[1] == "clear")) {
        // Putting the capacitor back and clearing a fault are the same change: both set it to
        // charged.
        c = Cap::Charged;
      } else if (a.size() == 2 && a[1] == "short") {
        c = Cap::Short;
      } else if (a.size() == 2 && a[1] == "open") {
        c = Cap::Open;
      } else if (a.size() == 2 && a[1] == "voltage") {
        c = Cap::Voltage;
      } else if (a.size() == 2 && a[1] == "charge-error") {
        c = Cap::ChargeError;
      } else {
        out << usage;
        return;
      }
      // Seconds become nanoseconds here. The largest accepted value, 100000, gives 10^14, which
      // fits int64 easily.
      sim.machine().cache_registers()->with_i2c(
          [&](zksim::I2cEngine&) { b->set_capacitor(c, seconds * 1'000'000'000); });
      out << "ok\n";
    });

}  // namespace zkhost
