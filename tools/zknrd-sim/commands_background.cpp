// Simulator commands for background work, as a storage tool and a service
// engineer drive it: spares for a volume (its configuration sent back with
// a spare map), the start-rebuild command, pausing and resuming background
// work, and a drive model's command latency to slow a rebuild down.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "code_names.h"
#include "drive_names.h"
#include "management_client.h"
#include "sas/sas_target.h"
#include "sata/sata_device.h"
#include "simulator.h"

namespace zkhost {

namespace {

constexpr uint8_t kSenseConfig = 0x50, kSetConfig = 0x51, kStartRebuild = 0x13, kIdPhysDrive = 0x15;
constexpr uint8_t kBackgroundDisable = 0x98, kBackgroundEnable = 0x99;
// The configuration buffer's controller drive count, drive and spare maps.
constexpr size_t kConfigSize = 372, kConfigured = 4, kCtlrDrives = 8, kDriveMap = 98, kSpareMap = 114;
constexpr size_t kSpareBitmap = 304;
// cfg_flags: drives that are not present are accepted (a degraded volume's
// missing members); identify physical drive: the drive-present bit.
constexpr size_t kCfgFlags = 57, kIdPresent = 103;
constexpr uint8_t kAcceptAbsent = 0x04;
constexpr unsigned kUnits = 64, kDrives = 32;

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

std::optional<unsigned long> number(const std::string& s) {
  if (s.empty() || s[0] == '-') return std::nullopt;
  char* end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (*end) return std::nullopt;
  return v;
}

bool send(Simulator& sim, const BmicCommand& c, std::ostream& out) {
  BmicResult r;
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, c); });
  // A change made whose save waits for its drives says so.
  for (const std::string& l : lines)
    if (r.ok() && l.find("saved once its drives can be reached") != std::string::npos) out << "firmware: " << l << "\n";
  if (r.ok()) return true;
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  if (r.rc)
    out << "error: " << driver_refusal(r.rc) << "\n";
  else
    out << "refused: command_status " << command_status_text(r.command_status) << sense_meaning(r.sense) << "\n";
  return false;
}

void spare(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto unit = a.size() == 3 ? number(a[1]) : std::nullopt;
  if (!unit || *unit >= kUnits) {
    out << "error: usage: spare N DRIVES (a unit 0-63 and drives like 3,4)\n";
    return;
  }
  uint32_t spares = 0;
  std::stringstream list(a[2]);
  std::string item;
  while (std::getline(list, item, ',')) {
    auto d = number(item);
    if (!d || *d >= kDrives) {
      out << "error: DRIVES is a list of drive numbers 0-31, like 3,4\n";
      return;
    }
    spares |= 1u << *d;
  }
  BmicResult sensed = bmic_command(sim, {kSenseConfig, uint8_t(*unit), 0, 0, {}, kConfigSize});
  // A sense that did not come back says nothing about the volume.
  if (sensed.rc) {
    out << "error: " << driver_refusal(sensed.rc) << "\n";
    return;
  }
  if (!sensed.ok()) {
    out << "refused: command_status " << command_status_text(sensed.command_status) << sense_meaning(sensed.sense)
        << "\n";
    return;
  }
  if (sensed.data.size() != kConfigSize || sensed.data[kConfigured] != 2) {
    out << "error: no volume U" << (*unit < 10 ? "0" : "") << *unit << "\n";
    return;
  }
  std::vector<uint8_t> b = sensed.data;
  if (get32(b, kDriveMap) & spares) {
    out << "error: a spare is a member of the volume\n";
    return;
  }
  // The controller's drive count takes the spares in; the drives of other
  // volumes are counted already.
  uint32_t added = spares & ~get32(b, kSpareMap);
  b[kCtlrDrives] = uint8_t(b[kCtlrDrives] + __builtin_popcount(added));
  put32(b, kSpareMap, spares);
  put32(b, kSpareBitmap, spares);
  // A volume that lost members is sent back with them: the controller
  // takes members that are not present only when told to.
  uint32_t members = get32(b, kDriveMap);
  for (unsigned d = 0; d < kDrives; ++d) {
    if (!(members >> d & 1)) continue;
    BmicResult id = bmic_command(sim, {kIdPhysDrive, 0, uint32_t(d) << 24, 0, {}, 2048});
    if (!id.ok() || id.data.size() <= kIdPresent || !(id.data[kIdPresent] & 1)) b[kCfgFlags] |= kAcceptAbsent;
  }
  if (!send(sim, {kSetConfig, uint8_t(*unit), 0, 0, b, 0}, out)) return;
  char line[48];
  snprintf(line, sizeof line, "spares of U%02lu set\n", *unit);
  out << line;
}

void rebuild(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() != 1) {
    out << "error: usage: rebuild\n";
    return;
  }
  if (send(sim, {kStartRebuild, 0, 0, 0, {}, 0}, out)) out << "rebuild requested\n";
}

void background(Simulator& sim, const SimArgs& a, std::ostream& out) {
  bool suspend = a.size() >= 2 && a[1] == "suspend";
  bool nohotplug = a.size() == 3 && a[2] == "nohotplug";
  if (!((suspend && (a.size() == 2 || nohotplug)) || (a.size() == 2 && a[1] == "resume"))) {
    out << "error: usage: background suspend [nohotplug] | background resume\n";
    return;
  }
  // The suspend's CDB bytes 2-5 hold 1 to turn hot-plug events off.
  BmicCommand c{suspend ? kBackgroundDisable : kBackgroundEnable, 0, nohotplug ? 1u : 0u, 0, {}, 0};
  if (send(sim, c, out)) out << (suspend ? "background suspended\n" : "background resumed\n");
}

void latency(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto ms = a.size() == 3 ? number(a[2]) : std::nullopt;
  if (a.size() != 3 || !ms || *ms > 60000) {
    out << "error: usage: latency DRIVE MS (DRIVE its number as drives lists it, milliseconds of firmware time "
           "0-60000)\n";
    return;
  }
  // A pulled drive keeps what is set on it.
  auto place = drive_place(sim, a[1], out);
  if (!place) return;
  const int64_t ns = int64_t(*ms) * 1000000;
  if (sim.machine().sas()) {
    auto t = sim.machine().sas_target(*place);
    if (!t) t = sim.machine().pulled_drive(*place);
    if (!t) {
      out << "error: no drive model in bay " << *place << "\n";
      return;
    }
    t->set_latency(ns);
  } else {
    zksim::SataDevice* dev = sim.machine().sata_device(*place);
    if (!dev) {
      out << "error: no drive model on port " << *place << "\n";
      return;
    }
    dev->set_latency(ns);
  }
  out << "ok\n";
}

const SimCommand spare_cmd("spare",
                           "spare N DRIVES: make DRIVES (like 3,4) the spares of volume N (its configuration sent "
                           "back with a spare map); a volume that lost a member keeps it listed, and a spare takes "
                           "its place and is rebuilt (on a SAS board, how a drive moved to another bay gets back "
                           "into the volume)",
                           spare);
const SimCommand rebuild_cmd("rebuild", "rebuild: ask the controller to look for volumes to rebuild", rebuild);
const SimCommand background_cmd("background",
                                "background suspend [nohotplug] | background resume: pause background work as the "
                                "host does (nohotplug: hot-plug events off, devices found again at the resume), "
                                "or let it go on",
                                background);
const SimCommand latency_cmd("latency",
                             "latency DRIVE MS: every command of the drive takes MS milliseconds (0-60000) of "
                             "firmware time more than its speed gives (a fault; 0 takes it away)",
                             latency);

}  // namespace

}  // namespace zkhost
