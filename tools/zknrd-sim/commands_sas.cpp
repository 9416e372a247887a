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

const SimCommand insert_cmd(
    "insert",
    "insert DRIVE [FROM | blank [SIZE]]: put a pulled drive back in DRIVE's bay or port: the one pulled as FROM (by "
    "default DRIVE itself), or a new blank drive of SIZE (blocks, or like 512M; at least 32M; by default the size "
    "of the drive the place held last)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (sim.machine().ahci()) {
        ahci_insert(sim, a, out);
        return;
      }
      const bool blank = a.size() >= 3 && a[2] == "blank";
      if (a.size() < 2 || a.size() > 4 || (a.size() == 4 && !blank)) {
        out << "error: usage: insert DRIVE [FROM | blank [SIZE]]\n";
        return;
      }
      int bay = bay_of(sim, a[1], out);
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
        int from = a.size() == 3 ? bay_of(sim, a[2], out) : bay;
        if (from < 0) return;
        t = m.pulled(from);
        if (!t) {
          out << "error: drive " << a[a.size() == 3 ? 2 : 1] << " was not pulled\n";
          return;
        }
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
