// Drives pulled from and put into the ports of an AHCI board. A pulled
// drive stays with its port, out of reach, until it is put back (in its
// own port or another) or a new blank drive takes its place. A drive put
// in another port leaves its own for good (one drive is in one place), and
// the drive that port had (pulled) is kept aside until it is put back.
#include "commands_hotplug.h"

#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include "ahci/ahci_controller.h"
#include "machine/machine.h"

namespace zkhost {

namespace {

std::optional<int> port_of(Simulator& sim, const std::string& word, std::ostream& out) {
  zksim::AhciController* ahci = sim.machine().ahci();
  auto n = parse_count(word, 31);
  if (!n || !ahci->implemented(static_cast<int>(*n))) {
    out << "error: no port " << word << " (ports 0-" << sim.machine().ports() - 1 << ")\n";
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

}  // namespace

void ahci_pull(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() != 2) {
    out << "error: usage: pull DRIVE\n";
    return;
  }
  auto port = port_of(sim, a[1], out);
  if (!port) return;
  zksim::AhciController* ahci = sim.machine().ahci();
  if (!ahci->status(*port).present) {
    out << "error: port " << *port << " is empty\n";
    return;
  }
  ahci->pull(*port);
  out << "ok\n";
}

std::optional<uint64_t> blank_drive_bytes(const SimArgs& a, std::ostream& out) {
  if (a.size() != 4) return 0;  // the size of the place's last drive
  auto s = parse_size_arg(a[3]);
  if (!s || *s < kMinDriveBytes) {
    out << "error: SIZE is at least 32M (65536 blocks), in " << kSizeRule << "\n";
    return std::nullopt;
  }
  return *s;
}

void ahci_insert(Simulator& sim, const SimArgs& a, std::ostream& out) {
  const bool blank = a.size() >= 3 && a[2] == "blank";
  if (a.size() < 2 || a.size() > 4 || (a.size() == 4 && !blank)) {
    out << "error: usage: insert DRIVE [FROM | blank [SIZE]]\n";
    return;
  }
  auto port = port_of(sim, a[1], out);
  if (!port) return;
  zksim::Machine& m = sim.machine();
  zksim::AhciController* ahci = m.ahci();
  if (ahci->status(*port).present) {
    out << "error: port " << *port << " is not empty\n";
    return;
  }
  std::shared_ptr<zksim::SataDevice> device;
  if (blank) {
    auto bytes = blank_drive_bytes(a, out);
    if (!bytes) return;
    device = m.new_blank_drive(*port, *bytes);
  } else {
    // The drive pulled from FROM (by default the port itself): the port's
    // own while it is still there, else one another drive took the place
    // of. A drive that moved on leaves nothing to put back.
    auto from = a.size() == 3 ? port_of(sim, a[2], out) : port;
    if (!from) return;
    device = m.pulled_sata(*from);
    if (!device) {
      out << "error: no drive was pulled from port " << *from << "\n";
      return;
    }
    m.drive_moved(*port, device.get());
  }
  ahci->insert(*port, device);
  out << "ok\n";
}

}  // namespace zkhost
