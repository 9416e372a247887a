// Simulator commands of the cache module's backup power: a power cut (the
// machine stops at once, as when the mains go) and the super-capacitor's
// state and faults.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>

#include "simulator.h"

namespace zkhost {

namespace {

using Cap = zksim::BackupController::Capacitor;

}  // namespace

const SimCommand power_cut_cmd(
    "power-cut",
    "power-cut [brownout]: the power goes at once (no driver removal, stop sequence or flush) and the run ends; the "
    "cache module's memory goes to flash when backup power is on and the capacitor charged (a brown-out keeps it on "
    "the capacitor), else it is lost",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      bool brownout = a.size() == 2 && a[1] == "brownout";
      if (a.size() > 2 || (a.size() == 2 && !brownout)) {
        out << "error: usage: power-cut [brownout]\n";
        return;
      }
      // The run ends here: what the command says goes out at once.
      std::cout << "power cut: " << sim.machine().power_loss(brownout) << "\n";
      out.flush();
      std::cout.flush();
      std::fflush(nullptr);
      ::_exit(sim.status_so_far());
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
      Cap c;
      int64_t seconds = 0;
      if (a.size() == 3 && a[1] == "charging") {
        char* end = nullptr;
        long long v = strtoll(a[2].c_str(), &end, 10);
        if (a[2].empty() || *end || v < 1 || v > 100000) {
          out << usage;
          return;
        }
        seconds = v;
        c = Cap::Charging;
      } else if (a.size() == 2 && a[1] == "absent") {
        c = Cap::Absent;
      } else if (a.size() == 2 && (a[1] == "present" || a[1] == "clear")) {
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
      sim.machine().cache_registers()->with_i2c(
          [&](zksim::I2cEngine&) { b->set_capacitor(c, seconds * 1'000'000'000); });
      out << "ok\n";
    });

}  // namespace zkhost
