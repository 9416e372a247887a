// Drives pulled from and put into the ports of an AHCI board. A pulled
// drive stays with its port, out of reach, until it is put back (in its
// own port or another) or a new blank drive takes its place.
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

// Blocks of 512 bytes, or bytes with a K, M, G or T suffix: bytes.
std::optional<uint64_t> size_bytes(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char last = static_cast<char>(toupper(static_cast<unsigned char>(text.back())));
  unsigned shift = last == 'K' ? 10 : last == 'M' ? 20 : last == 'G' ? 30 : last == 'T' ? 40 : 0;
  auto n = parse_count(shift ? text.substr(0, text.size() - 1) : text, (1ull << 44) - 1);
  if (!n || !*n) return std::nullopt;
  return shift ? *n << shift : *n * 512;
}

}  // namespace

void ahci_pull(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() != 2) {
    out << "error: usage: pull PORT\n";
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

void ahci_insert(Simulator& sim, const SimArgs& a, std::ostream& out) {
  const bool blank = a.size() >= 3 && a[2] == "blank";
  if (a.size() < 2 || a.size() > 4 || (a.size() == 4 && !blank)) {
    out << "error: usage: insert PORT [FROM | blank [SIZE]]\n";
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
    uint64_t bytes = m.desc().drive_size;
    if (a.size() == 4) {
      auto s = size_bytes(a[3]);
      if (!s) {
        out << "error: SIZE is blocks or a size like 512M\n";
        return;
      }
      bytes = *s;
    }
    device = m.new_blank_drive(*port, bytes);
  } else if (a.size() == 3) {
    auto from = port_of(sim, a[2], out);
    if (!from) return;
    if (*from != *port) {
      if (ahci->status(*from).present || !ahci->device(*from)) {
        out << "error: no drive was pulled from port " << *from << "\n";
        return;
      }
      device = ahci->device(*from);
    }
  } else if (!ahci->device(*port)) {
    out << "error: no drive was pulled from port " << *port << "\n";
    return;
  }
  ahci->insert(*port, device);
  out << "ok\n";
}

}  // namespace zkhost
