// Simulator commands that change what sits in the drive bays: a drive pulled
// out and put back (in its own bay or another), a bay's link going down and
// up, and how a SAS bay's device answers task management. Every command
// names a drive by its number (drive_names.h): on a SAS board its bay is an
// expander bay (or an adapter phy when the drives sit directly on them); on
// an AHCI board the number is the port.
#include <ostream>
#include <string>

#include "ahci/ahci_controller.h"
#include "commands_hotplug.h"
#include "drive_names.h"
#include "sas/sas_ioc.h"
#include "simulator.h"

namespace zkhost {

namespace {

// The bay of the drive the command's word names (its number, as `drives`
// lists it), or -1 after printing why not.
int bay_of(Simulator& sim, const std::string& word, std::ostream& out) {
  auto place = drive_place(sim, word, out);
  return place ? *place : -1;
}

const SimCommand pull_cmd(
    "pull", "pull DRIVE: take the drive out of its bay or port (it is kept aside; DRIVE: its number as drives lists it)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (sim.machine().ahci()) {
        ahci_pull(sim, a, out);
        return;
      }
      if (a.size() != 2) {
        out << "error: usage: pull DRIVE\n";
        return;
      }
      int bay = bay_of(sim, a[1], out);
      if (bay < 0) return;
      zksim::Machine& m = sim.machine();
      auto t = m.sas()->pull(bay);
      if (!t) {
        out << "error: drive " << a[1] << " is not in place: bay " << bay << " is empty\n";
        return;
      }
      m.keep_pulled(bay, std::move(t));
      out << "ok\n";
    });

// A place named as such (bay:N, port:N): a place whose drive left it has
// no drive number to name it by. -1 when the word is no such name, -2
// after printing why it names no place.
int named_place(Simulator& sim, const std::string& word, std::ostream& out) {
  const std::string prefix = sim.machine().sas() ? "bay:" : "port:";
  if (word.rfind("bay:", 0) != 0 && word.rfind("port:", 0) != 0) return -1;
  const int places = sim.machine().sas() ? sim.machine().sas()->bays() : sim.machine().ports();
  auto n = word.rfind(prefix, 0) == 0 ? parse_count(word.substr(prefix.size()), static_cast<uint64_t>(places - 1))
                                       : std::nullopt;
  if (!n) {
    out << "error: no place " << word << " (" << prefix << "0-" << prefix << places - 1 << ")\n";
    return -2;
  }
  return static_cast<int>(*n);
}

const SimCommand insert_cmd(
    "insert",
    "insert DRIVE [FROM | blank [SIZE]]: put a pulled drive back in DRIVE's bay or port: the one pulled as FROM (by "
    "default DRIVE itself), or a new blank drive of SIZE (blocks, or like 512M; at least 32M; by default the size "
    "of the drive the place held last). A drive put in another place leaves its own (it is in one place, also at "
    "the next start), and the drive pulled from the place it fills is kept aside until it is put back somewhere. "
    "DRIVE may name the place itself, as bay:N (or port:N on the AHCI boards): a place a drive left has no drive "
    "number of its own",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      SimArgs args = a;
      if (int place = a.size() >= 2 ? named_place(sim, a[1], out) : -1; place == -2) {
        return;
      } else if (place >= 0) {
        args[1] = std::to_string(sim.machine().sas() ? default_drive_number(sim.machine(), place)
                                                      : static_cast<unsigned>(place));
      }
      if (sim.machine().ahci()) {
        ahci_insert(sim, args, out);
        return;
      }
      const bool blank = a.size() >= 3 && a[2] == "blank";
      if (a.size() < 2 || a.size() > 4 || (a.size() == 4 && !blank)) {
        out << "error: usage: insert DRIVE [FROM | blank [SIZE]]\n";
        return;
      }
      int bay = a[1].find(':') != std::string::npos ? named_place(sim, a[1], out) : bay_of(sim, a[1], out);
      if (bay < 0) return;
      zksim::Machine& m = sim.machine();
      zksim::SasIoc* ioc = m.sas();
      if (ioc->bay_status(bay).present) {
        out << "error: bay " << bay << " is not empty\n";
        return;
      }
      std::shared_ptr<zksim::SasTarget> t;
      if (blank) {
        auto bytes = blank_drive_bytes(a, out);
        if (!bytes) return;
        t = m.new_blank_sas_drive(bay, *bytes);
        if (!t) {
          out << "error: no blank drive fits bay " << bay << "\n";
          return;
        }
      } else {
        // The drive the word names, wherever it was pulled from; a bay's
        // own last pulled drive when the word names only a bay.
        const std::string& word = a[a.size() == 3 ? 2 : 1];
        std::optional<ControllerDrive> d;
        if (auto n = parse_count(word, 255)) d = controller_drive(sim, static_cast<unsigned>(*n));
        if (d && d->known() && !d->serial.empty()) {
          bool pulled = false;
          auto place = place_of_serial(sim, d->serial, &pulled);
          if (place && pulled)
            for (const auto& kept : m.pulled_drives(*place))
              if (kept->serial() == d->serial) t = kept;
        } else {
          int from = a.size() == 3 ? (word.find(':') != std::string::npos ? named_place(sim, word, out)
                                                                          : bay_of(sim, word, out))
                                   : bay;
          if (from < 0) return;
          t = m.pulled_drive(from);
        }
        if (!t) {
          if (word.find(':') != std::string::npos)
            out << "error: nothing was pulled from " << word << "\n";
          else
            out << "error: drive " << word << " was not pulled\n";
          return;
        }
        m.take_pulled(t.get());
        m.drive_moved(bay, t.get());
      }
      ioc->attach(bay, std::move(t));
      out << "ok\n";
    });

const SimCommand link_cmd(
    "link", "link DRIVE down|up: the drive's link drops (it is gone for the adapter) or comes back",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (a.size() != 3 || (a[2] != "down" && a[2] != "up")) {
        out << "error: usage: link DRIVE down|up\n";
        return;
      }
      int bay = bay_of(sim, a[1], out);
      if (bay < 0) return;
      zksim::Machine& m = sim.machine();
      if (zksim::SasIoc* ioc = m.sas()) {
        ioc->set_link(bay, a[2] == "up");
      } else if (zksim::AhciController* ahci = m.ahci()) {
        if (a[2] == "down") {
          ahci->drop_link(bay);
        } else {
          out << "error: an AHCI port's link comes back with the adapter's port reset\n";
          return;
        }
      }
      out << "ok\n";
    });

const SimCommand tm_cmd(
    "tm",
    "tm DRIVE silent|fail|clear: task management for the SAS drive is never answered, fails, or is answered again",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (a.size() != 3 || (a[2] != "silent" && a[2] != "fail" && a[2] != "clear")) {
        out << "error: usage: tm DRIVE silent|fail|clear\n";
        return;
      }
      zksim::SasIoc* ioc = sim.machine().sas();
      if (!ioc) {
        out << "error: this board has no SAS adapter\n";
        return;
      }
      int bay = bay_of(sim, a[1], out);
      if (bay < 0) return;
      using Mode = zksim::SasIoc::TmMode;
      ioc->set_tm_mode(bay, a[2] == "silent" ? Mode::Silent : a[2] == "fail" ? Mode::Fail : Mode::Normal);
      out << "ok\n";
    });

}  // namespace

}  // namespace zkhost
