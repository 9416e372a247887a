/*
 * Translates between the drive number a user types, the number the controller gives a drive, and
 * the port or bay the drive sits in. On a SAS board the serial number links them: an identify
 * command gives the serial for a number, and a search of the bays gives the place for a serial. On
 * an AHCI board number and port are the same, so name lookups skip the controller. Nothing is
 * cached, so answers follow drives as they are moved or pulled.
 */
#include "drive_names.h"

#include <cstdio>
#include <map>

#include "ahci/ahci_controller.h"
#include "management_client.h"
#include "sas/sas_ioc.h"
#include "sata/sata_drive.h"

namespace zkhost {

namespace {

constexpr uint8_t kIdentifyPhysicalDrive = 0x15;
constexpr size_t kIdentifyBytes = 2048;
// The controller numbers the drives behind the expander from 8.
constexpr int kFirstExpanderDrive = 8;
// The drive numbers the controller's drive map holds.
constexpr unsigned kControllerDrives = 32;

std::string drive_text(unsigned number) {
  char b[16];
  snprintf(b, sizeof b, "D%03u", number);
  return b;
}

// Stops at the first NUL or after n bytes, then strips blanks from both ends, so " AB12  " becomes
// "AB12".
std::string trimmed(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i]; ++i) s += static_cast<char>(p[i]);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

int places(const zksim::Machine& m) {
  return const_cast<zksim::Machine&>(m).sas() ? const_cast<zksim::Machine&>(m).sas()->bays() : m.ports();
}

bool expander(const zksim::Machine& m) { return m.desc().sas.topology.expander; }

// The serial number of the drive in a place now (or, with `pulled`, of the
// drive pulled from it); empty when none.
std::string serial_at(Simulator& sim, int place, bool pulled) {
  zksim::Machine& m = sim.machine();
  if (zksim::SasIoc* ioc = m.sas()) {
    auto t = pulled ? m.pulled_drive(place) : ioc->target(place);
    return t ? t->serial() : std::string();
  }
  // An AHCI port keeps the drive pulled from it: it is there only while
  // the port finds it present.
  zksim::AhciController* ahci = m.ahci();
  // The port must be in the state asked for: present for a current drive, not present for a pulled
  // one.
  if (!ahci || !ahci->implemented(place) || ahci->status(place).present == pulled) return {};
  auto* drive = dynamic_cast<zksim::SataDrive*>(ahci->device(place).get());
  return drive ? drive->identity().serial : std::string();
}

}  // namespace

// Nothing means the controller gave no usable answer; a result whose known() is false means it
// answered and has no such drive. Callers treat the two differently.
std::optional<ControllerDrive> controller_drive(Simulator& sim, unsigned number) {
  if (sim.fatal() || !sim.controller_probed()) return std::nullopt;
  // The drive number is split: its low byte goes in the top byte of the 32-bit field, the rest in
  // the next one. Drive 8 gives 0x08000000 and 0.
  BmicCommand c{kIdentifyPhysicalDrive, 0, uint32_t(number & 0xFF) << 24, uint8_t(number >> 8), {}, kIdentifyBytes};
  BmicResult r = bmic_command(sim, c);
  // The 200-byte minimum covers each offset read below, the highest being 104.
  if (r.rc || r.data.size() < 200 || (r.command_status != 0 && r.command_status != 2)) return std::nullopt;
  const std::vector<uint8_t>& p = r.data;
  ControllerDrive d;
  d.present = p[103] & 1;
  d.member = p[104] & 0x20;
  d.spare = p[104] & 0x40;
  d.serial = trimmed(&p[52], 20);
  bool pulled = false;
  // The search sets `pulled` before it is tested, and only when it finds a place. A failed drive
  // that has been pulled therefore doesn't count.
  d.failed_in_place = p[102] && place_of_serial(sim, d.serial, &pulled) && !pulled;
  return d;
}

unsigned default_drive_number(const zksim::Machine& m, int place) {
  // Bay 3 is drive 11 behind the expander and drive 3 without it.
  if (const_cast<zksim::Machine&>(m).sas() && expander(m)) return static_cast<unsigned>(kFirstExpanderDrive + place);
  return static_cast<unsigned>(place);
}

std::string place_name(const zksim::Machine& m, int place) {
  return (const_cast<zksim::Machine&>(m).sas() ? "bay " : "port ") + std::to_string(place);
}

std::map<std::string, unsigned> controller_numbers(Simulator& sim) {
  std::map<std::string, unsigned> numbers;
  for (unsigned n = 0; n < kControllerDrives; ++n) {
    auto d = controller_drive(sim, n);
    // The first number without an answer ends the scan; a number that merely holds no drive does
    // not.
    if (!d) break;
    if (d->known() && !d->serial.empty()) numbers.emplace(d->serial, n);
  }
  return numbers;
}

unsigned drive_number_at(Simulator& sim, int place) {
  zksim::Machine& m = sim.machine();
  if (!m.sas()) return static_cast<unsigned>(place);
  std::string serial = serial_at(sim, place, false);
  unsigned first = default_drive_number(m, place);
  if (serial.empty()) return first;
  // One query settles the usual case. A drive moved from bay 0 to bay 2 behind the expander fails
  // it, as number 10 doesn't carry its serial, and the scan below finds it under 8.
  if (auto d = controller_drive(sim, first); !d || (d->known() && d->serial == serial)) return first;
  auto numbers = controller_numbers(sim);
  auto it = numbers.find(serial);
  return it == numbers.end() ? first : it->second;
}

std::optional<int> drive_place(Simulator& sim, const std::string& word, std::ostream& out) {
  auto n = parse_count(word, 255);
  zksim::Machine& m = sim.machine();
  if (!n) {
    out << "error: " << kDriveRule << ", not '" << word << "'\n";
    return std::nullopt;
  }
  const unsigned number = static_cast<unsigned>(*n);
  if (zksim::AhciController* ahci = m.ahci()) {
    if (!ahci->implemented(static_cast<int>(number))) {
      out << "error: no drive on port " << number << "\n";
      return std::nullopt;
    }
    return static_cast<int>(number);
  }
  // A drive the controller knows is where its serial number is, or was
  // pulled from.
  if (auto d = controller_drive(sim, number); d && d->known()) {
    // Left unset because a place counts here whether the drive sits there or was pulled from it.
    bool pulled;
    if (auto place = place_of_serial(sim, d->serial, &pulled)) return *place;
  }
  // Also reached for a known drive whose serial is in no place. Behind the expander 11 means bay
  // 3, while 5 gives -3 and is refused.
  int place = static_cast<int>(number) - (expander(m) ? kFirstExpanderDrive : 0);
  if (place < 0 || place >= places(m)) {
    out << "error: no drive " << drive_text(number) << ": the controller knows no drive by that number and no bay takes "
        << "it (the bays' drives are " << drive_text(default_drive_number(m, 0)) << "-"
        << drive_text(default_drive_number(m, places(m) - 1)) << "; drives lists them)\n";
    return std::nullopt;
  }
  return place;
}

std::optional<int> present_drive_place(Simulator& sim, const std::string& word, std::ostream& out) {
  auto place = drive_place(sim, word, out);
  if (!place) return std::nullopt;
  zksim::Machine& m = sim.machine();
  // drive_place also accepts empty places, so presence is checked separately.
  bool there = m.sas() ? m.sas()->bay_status(*place).present
                       : (m.ahci() && m.ahci()->status(*place).present);
  if (!there) {
    if (m.sas())
      out << "error: no drive " << drive_text(static_cast<unsigned>(std::stoul(word))) << " in place: "
          << place_name(m, *place) << " is empty\n";
    else
      out << "error: no drive on port " << *place << "\n";
    return std::nullopt;
  }
  return place;
}

std::optional<int> place_of_serial(Simulator& sim, const std::string& text, bool* pulled) {
  std::string serial = trimmed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // An empty serial would match the first empty place, since serial_at returns an empty string
  // there.
  if (serial.empty()) return std::nullopt;
  // Drives in place are searched before pulled ones, so a drive moved to another bay is found
  // where it is now, not where it was pulled from.
  for (bool from : {false, true})
    for (int place = 0; place < places(sim.machine()); ++place) {
      bool here = serial_at(sim, place, from) == serial;
      // Every drive pulled from a bay is kept for it, not only the last.
      if (from && sim.machine().sas())
        for (const auto& t : sim.machine().pulled_drives(place)) here = here || t->serial() == serial;
      if (here) {
        *pulled = from;
        return place;
      }
    }
  return std::nullopt;
}

bool known_drive(Simulator& sim, unsigned number, std::ostream& out) {
  auto d = controller_drive(sim, number);
  if (!d || d->known()) return true;  // a controller that cannot say decides itself
  out << "error: no drive " << drive_text(number) << " (drives lists the controller's drives)\n";
  return false;
}

}  // namespace zkhost
