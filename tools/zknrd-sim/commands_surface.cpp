// Simulator commands for surface analysis and drive housekeeping, as a
// storage tool and a service engineer use them: the surface-analysis delay
// and status, the drive-LED blink request and its state, and the health a
// drive model reports (temperature and limit, solid-state wear).
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "drive_names.h"
#include "code_names.h"
#include "management_client.h"
#include "sata/sata_drive.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Serves three console commands by two routes. surface and blink talk to the controller: they
// build or request a little-endian buffer, pass it through send, which reports a refusal, and
// print fields found at fixed offsets. drive bypasses the controller and sets values directly in
// the simulated SATA drive's model. Every handler checks its words before it sends or changes
// anything.
constexpr uint8_t kSenseConfig = 0x50, kBlink = 0x16, kSenseBlink = 0x17;
constexpr uint8_t kSetSurfaceDelay = 0x60, kSenseSurface = 0x70;
constexpr size_t kConfigSize = 372, kConfigured = 4;
// The blink state is the 276-byte request layout followed by one byte for each of the 32 drives:
// 276 + 32 = 308.
constexpr size_t kSurfaceSize = 3618, kBlinkSize = 308, kBlinkLegacy = 276;
// The surface status: volume status (u16), pass time and count (u32) per
// volume; the current volume and the initialisation percentage.
constexpr size_t kStatus = 1442, kPassTime = 1570, kPassCount = 1826, kCurrent = 1390, kPercent = 1392;
// kUnits also fixes how the per-volume arrays of the surface status adjoin: 1442 + 2 * 64 = 1570
// and 1570 + 4 * 64 = 1826.
constexpr unsigned kUnits = 64, kDrives = 32;

uint32_t get16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

bool send(Simulator& sim, const BmicCommand& c, std::ostream& out, BmicResult* result = nullptr) {
  BmicResult r;
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, c); });
  // Copied out before the success test, so a caller that passes result gets the outcome of a
  // refused command too.
  if (result) *result = r;
  if (r.ok()) return true;
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  if (r.rc)
    out << "error: " << driver_refusal(r.rc) << "\n";
  else
    out << "refused: command_status " << command_status_text(r.command_status) << sense_meaning(r.sense) << "\n";
  return false;
}

// Drive numbers run from 0 to 31. One item that does not parse refuses the whole list, so a
// request is never sent for only some of the drives named.
std::optional<std::vector<unsigned>> drive_list(const std::string& text) {
  std::vector<unsigned> drives;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    auto d = parse_count(item, kDrives - 1);
    if (!d) return std::nullopt;
    drives.push_back(unsigned(*d));
  }
  if (drives.empty()) return std::nullopt;
  return drives;
}

void surface(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() == 3 && a[1] == "delay") {
    auto tenths = parse_count(a[2], 0xFFFF);
    if (!tenths) {
      out << "error: usage: surface delay N (tenths of a second 0-65535; 0 off, 1 no wait)\n";
      return;
    }
    // Two bytes, low one first: a delay of 300 is sent as 0x2C, 0x01.
    std::vector<uint8_t> b{uint8_t(*tenths), uint8_t(*tenths >> 8)};
    if (send(sim, {kSetSurfaceDelay, 0, 0, 0, b, 0}, out)) out << "surface delay " << *tenths << "\n";
    return;
  }
  if (a.size() != 1) {
    out << "error: usage: surface | surface delay N\n";
    return;
  }
  BmicResult r;
  if (!send(sim, {kSenseSurface, 0, 0, 0, {}, kSurfaceSize}, out, &r)) return;
  const std::vector<uint8_t>& s = r.data;
  // 0xFFFF stands for no current volume and has to be tested before the value is printed as a unit
  // number.
  unsigned current = get16(s, kCurrent);
  char line[96];
  if (current == 0xFFFF)
    snprintf(line, sizeof line, "current none percent %u delay %u\n", s[kPercent], get16(s, 100));
  else
    snprintf(line, sizeof line, "current U%02u percent %u delay %u\n", current, s[kPercent], get16(s, 100));
  out << line;
  for (unsigned u = 0; u < kUnits; ++u) {
    // Calls bmic_command directly so that a unit which cannot be read is passed over without a
    // message. The size is compared before the configured byte is read, and only units with the
    // value 2 are listed.
    BmicResult c = bmic_command(sim, {kSenseConfig, uint8_t(u), 0, 0, {}, kConfigSize});
    if (!c.ok() || c.data.size() != kConfigSize || c.data[kConfigured] != 2) continue;
    // The index is scaled by the entry size: for U03 the status is at 1442 + 6 = 1448, the count
    // at 1826 + 12 = 1838 and the time at 1570 + 12 = 1582.
    snprintf(line, sizeof line, "U%02u status 0x%02x passes %u time %u\n", u, get16(s, kStatus + 2 * u),
             get32(s, kPassCount + 4 * u), get32(s, kPassTime + 4 * u));
    out << line;
  }
}

void blink(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() == 1) {
    BmicResult r;
    if (!send(sim, {kSenseBlink, 0, 0, 0, {}, kBlinkSize}, out, &r)) return;
    const std::vector<uint8_t>& b = r.data;
    out << "duration " << get32(b, 0) << " elapsed " << get32(b, 4);
    for (unsigned d = 0; d < kDrives; ++d) {
      // Only drives with a non-zero byte are named, so with no blink in effect the line ends after
      // the two times.
      if (!b[kBlinkLegacy + d]) continue;
      char item[24];
      snprintf(item, sizeof item, " D%03u 0x%02x", d, b[kBlinkLegacy + d]);
      out << item;
    }
    out << "\n";
    return;
  }
  auto drives = a.size() >= 3 && a.size() <= 4 ? drive_list(a[1]) : std::nullopt;
  auto tenths = a.size() >= 3 ? parse_count(a[2], 0xFFFFFFFF) : std::nullopt;
  // BITS defaults to 1. This also yields 1 for a wrong number of words, but then drives is empty
  // and the usage is printed.
  auto bits = a.size() == 4 ? parse_count(a[3], 0x0F, 0) : std::optional<uint64_t>(1);
  if (!drives || !tenths || !bits) {
    out << "error: usage: blink DRIVES TENTHS [BITS] (drives like 0,2; BITS 1 blink, 2/4/8 drive I/O; default 1) "
           "| blink\n";
    return;
  }
  std::vector<uint8_t> b(kBlinkLegacy, 0);
  // The duration fills bytes 0-3, lowest first: 300 tenths become 2C 01 00 00.
  for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(*tenths >> (8 * i));
  // All drives are checked before the request is filled in, so one that fails the check stops the
  // command with nothing sent.
  for (unsigned d : *drives)
    if (!known_drive(sim, d, out)) return;
  // In the request the drives' bytes start at 8, unlike the state read back, where they are taken
  // from byte 276. A drive listed twice just sets the same byte again.
  for (unsigned d : *drives) b[8 + d] = uint8_t(*bits);
  if (send(sim, {kBlink, 0, 0, 0, b, 0}, out)) out << "blinking\n";
}

void drive(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto port = parse_count(a.size() == 5 ? a[1] : std::string(), kDrives - 1);
  bool temp = a.size() == 5 && a[2] == "temp", wear = a.size() == 5 && a[2] == "wear";
  // An empty word parses as nothing (a conditional optional here draws a
  // false uninitialised-use warning from the optimiser).
  auto first = parse_count(a.size() == 5 ? a[3] : std::string(), 0xFFFF);
  auto second = parse_count(a.size() == 5 ? a[4] : std::string(), 0xFFFF);
  // Both numbers are parsed up to 65535 for wear; temperatures have the tighter limit of 127,
  // tested here. A line without exactly five words fails on the empty port.
  if (!port || !(temp || wear) || !first || !second || (temp && (*first > 127 || *second > 127))) {
    out << "error: usage: drive DRIVE temp C LIMIT (degrees 0-127) | drive DRIVE wear USAGE HOURS (usage in "
           "hundredths of a percent, 0-65535)\n";
    return;
  }
  auto place = present_drive_place(sim, a[1], out);
  if (!place) return;
  // Null when the drive at that place is not a SATA one; the setters below exist only on the SATA
  // model.
  zksim::SataDrive* d = sim.machine().sata_drive(*place);
  if (!d) {
    out << "error: drive " << *port << " is no SATA disk\n";
    return;
  }
  if (temp) {
    d->set_temperature(int(*first), int(*second));
  } else {
    // Wear is accepted only for a solid-state model. The 16-bit casts below lose nothing, since
    // both values were limited to 0xFFFF when parsed.
    if (!d->solid_state()) {
      out << "error: the drive on port " << *port << " is not solid-state (--ssd)\n";
      return;
    }
    d->set_wear(uint16_t(*first), uint16_t(*second));
  }
  out << "ok\n";
}

const SimCommand surface_cmd("surface",
                             "surface | surface delay N: the surface analysis's state (current volume, "
                             "initialisation percent, each volume's status, passes and last pass time in seconds), "
                             "or set its delay in tenths of a second (0 off, 1 no wait)",
                             surface);
const SimCommand blink_cmd("blink",
                           "blink DRIVES TENTHS [BITS] | blink: blink drives' LEDs for TENTHS of a second (BITS 1; "
                           "2, 4, 8 ask for drive I/O tests), or show the blink in effect",
                           blink);
const SimCommand drive_cmd("drive",
                           "drive DRIVE temp C LIMIT | drive DRIVE wear USAGE HOURS: the temperature and limit a "
                           "drive reports, or a solid-state drive's usage (hundredths of a percent) and hours",
                           drive);

}  // namespace

}  // namespace zkhost
