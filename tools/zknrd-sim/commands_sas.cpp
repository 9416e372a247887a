// Simulator commands that change what sits in the drive bays: a drive pulled
// out and put back (in its own bay or another), a bay's link going down and
// up, and how a SAS bay's device answers task management. On a SAS board a
// bay is an expander bay (or an adapter phy when the drives sit directly on
// them); on an AHCI board it is the port.
#include <ostream>
#include <string>

#include "ahci/ahci_controller.h"
#include "commands_hotplug.h"
#include "sas/sas_ioc.h"
#include "simulator.h"

namespace zkhost {

namespace {

// The bay from the command's word, or -1 after printing why not.
int bay_of(Simulator& sim, const std::string& word, std::ostream& out) {
  auto n = parse_count(word, 63);
  int bays = sim.machine().sas() ? sim.machine().sas()->bays() : sim.machine().ports();
  if (!n || static_cast<int>(*n) >= bays) {
    out << "error: no bay " << word << " (bays 0-" << bays - 1 << ")\n";
    return -1;
  }
  return static_cast<int>(*n);
}

const SimCommand pull_cmd(
    "pull", "pull BAY: take the drive out of the bay (on an AHCI board, the port; the drive is kept aside)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (sim.machine().ahci()) {
        ahci_pull(sim, a, out);
        return;
      }
      if (a.size() != 2) {
        out << "error: usage: pull BAY\n";
        return;
      }
      int bay = bay_of(sim, a[1], out);
      if (bay < 0) return;
      zksim::Machine& m = sim.machine();
      if (zksim::SasIoc* ioc = m.sas()) {
        auto t = ioc->pull(bay);
        if (!t) {
          out << "error: bay " << bay << " is empty\n";
          return;
        }
        m.keep_pulled(bay, std::move(t));
      } else if (zksim::AhciController* ahci = m.ahci()) {
        ahci->pull(bay);
      }
      out << "ok\n";
    });

const SimCommand insert_cmd(
    "insert",
    "insert BAY [FROM]: put a pulled drive back in the bay: the one pulled from FROM (by default from BAY "
    "itself); on an AHCI board, insert PORT [FROM | blank [SIZE]]: or a new blank drive of SIZE (blocks, or like "
    "512M; at least 32M; by default the size of the drive the port held last)",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (sim.machine().ahci()) {
        ahci_insert(sim, a, out);
        return;
      }
      if (a.size() != 2 && a.size() != 3) {
        out << "error: usage: insert BAY [FROM]\n";
        return;
      }
      int bay = bay_of(sim, a[1], out);
      if (bay < 0) return;
      int from = a.size() == 3 ? bay_of(sim, a[2], out) : bay;
      if (from < 0) return;
      zksim::Machine& m = sim.machine();
      if (zksim::SasIoc* ioc = m.sas()) {
        if (ioc->bay_status(bay).present) {
          out << "error: bay " << bay << " is not empty\n";
          return;
        }
        auto t = m.pulled(from);
        if (!t) {
          out << "error: no drive was pulled from bay " << from << "\n";
          return;
        }
        ioc->attach(bay, std::move(t));
      } else if (zksim::AhciController* ahci = m.ahci()) {
        ahci->insert(bay, from == bay ? nullptr : m.sata_device_shared(from));
      }
      out << "ok\n";
    });

const SimCommand link_cmd(
    "link", "link BAY down|up: the bay's link drops (its device is gone for the adapter) or comes back",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (a.size() != 3 || (a[2] != "down" && a[2] != "up")) {
        out << "error: usage: link BAY down|up\n";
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
    "tm BAY silent|fail|clear: task management for the SAS bay's device is never answered, fails, or is "
    "answered again",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (a.size() != 3 || (a[2] != "silent" && a[2] != "fail" && a[2] != "clear")) {
        out << "error: usage: tm BAY silent|fail|clear\n";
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
