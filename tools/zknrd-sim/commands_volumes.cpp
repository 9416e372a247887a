// Volumes from the command line, as a storage management tool makes them:
// every command is a controller (BMIC) command sent through the big
// pass-through ioctl of the control device. `create` and `delete` end with
// the rescan ioctl a tool sends, so the host sees the change at once. A
// refusal prints the firmware's reasons (its console lines, read from the
// kernel log) and the command's status.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "code_names.h"
#include "drive_names.h"
#include "driver_command.h"
#include "cli/uart.h"
#include "halapi/ciss.h"
#include "management_client.h"
#include "simulator.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_ioctl.h"
#include "zkplat/chardev.h"

namespace zkhost {

namespace {

// BMIC command codes the tool sends.
constexpr uint8_t kIdUnit = 0x10, kIdCtlr = 0x11, kSenseUnitStatus = 0x12, kIdPhysDrive = 0x15;
constexpr uint8_t kSenseConfig = 0x50, kSetConfig = 0x51, kAcceptMedia = 0xE0, kFailDrive = 0xF1;
constexpr uint8_t kBmicRead = 0x26, kBmicWrite = 0x27, kBypassState = 0x52;
// SENSE_UNIT_STATUS: the state (byte 0) and the failed-latch flag.
constexpr size_t kStatusLatched = 535;
constexpr size_t kStatusForcedFailure = 536;  // in the controller's forced-failure (cache-failure) map
constexpr size_t kStatusArrayForced = 537;    // in the array's forced-failure map (an expand given up)
// SENSE_UNIT_STATUS: the rebuild's drive, blocks left and per-drive percent
// done; the drives serving as replacements and the member each replaces.
constexpr size_t kStatusRebuildDrive = 987, kStatusBlocksLeft = 988, kStatusRebuildPercent = 1200;
constexpr size_t kStatusReplacementMap = 827, kStatusReplaced = 843, kStatusRebuildingMap = 811;
constexpr uint8_t kRebuilding = 5, kExpanding = 10, kRpiOngoing = 18, kRpiPending = 19;
constexpr uint8_t kWrongReplace = 6, kLooseCable = 7, kNotAvailable = 11;

// The configuration buffer of SET_CONFIG and SENSE_CONFIG.
namespace cfg {
constexpr size_t kSize = 372;
constexpr size_t kSignature = 0, kConfigured = 4, kDistMode = 6, kCtlrDrives = 8, kUnitDrives = 10, kLevel = 12;
constexpr size_t kParityDrives = 14, kBlocks = 16, kBlockSize = 24, kStrip = 50, kOffset32 = 66, kDriveMap = 98;
constexpr size_t kRapidParityInit = 28;
constexpr size_t kSpareMap = 114, kOffset64 = 234, kBlocksPerDrive = 242, kExtDriveMap = 250, kExtSpareMap = 252;
constexpr size_t kListOffset = 254, kLength = 256, kDriveBitmap = 300, kSpareBitmap = 304, kDriveList = 308;
}  // namespace cfg

constexpr unsigned kConfigurableUnits = 8;
constexpr unsigned kUnits = 64;
constexpr unsigned kDrives = 32;
constexpr unsigned kDefaultStrip = 128;

void put16(std::vector<uint8_t>& b, size_t at, unsigned v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  put32(b, at, uint32_t(v));
  put32(b, at + 4, uint32_t(v >> 32));
}
uint32_t get16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }
uint64_t get64(const std::vector<uint8_t>& b, size_t at) { return get32(b, at) | uint64_t(get32(b, at + 4)) << 32; }

std::string control_device() { return disk_h_ptr ? disk_h_ptr->devname : "zknrd0"; }
constexpr const char* kProcPath = "driver/zknrd/zknrd0";

const char* command_status_name(unsigned s) {
  static const char* const names[] = {"success",        "target_status",  "data_underrun", "data_overrun",
                                      "invalid",        "protocol_error", "hardware_error", "connection_lost",
                                      "aborted",        "abort_failed",   "unsolicited_abort", "timeout",
                                      "unabortable",    "task_present"};
  return s < sizeof names / sizeof names[0] ? names[s] : "unknown";
}

// ---------------------------------------------------------------------------
// What the tool knows of the configuration

struct UnitView {
  unsigned unit = 0;
  std::vector<uint8_t> config;  // the SENSE_CONFIG buffer
  bool used() const { return config.size() == cfg::kSize && config[cfg::kConfigured] == 2; }
  uint32_t drive_map() const { return get32(config, cfg::kDriveMap); }
  uint32_t spare_map() const { return get32(config, cfg::kSpareMap); }
  uint64_t offset() const { return get64(config, cfg::kOffset64); }
  uint64_t blocks_per_drive() const { return get64(config, cfg::kBlocksPerDrive); }
};

std::optional<UnitView> sense_unit(Simulator& sim, unsigned unit) {
  BmicResult r = bmic_command(sim, {kSenseConfig, uint8_t(unit), 0, 0, {}, cfg::kSize});
  if (!r.ok()) return std::nullopt;
  return UnitView{unit, r.data};
}

struct ControllerView {
  unsigned configured_units = 0;
  uint32_t signature = 0;
};

std::optional<ControllerView> identify_controller(Simulator& sim) {
  BmicResult r = bmic_command(sim, {kIdCtlr, 0, 0, 0, {}, 306});
  if (!r.ok()) return std::nullopt;
  return ControllerView{r.data[0], get32(r.data, 1)};
}

void print_refusal(std::ostream& out, const std::vector<std::string>& lines, const BmicResult& r) {
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  if (r.rc) {
    out << "error: " << driver_refusal(r.rc) << "\n";
    return;
  }
  out << "refused: command_status " << r.command_status << " " << command_status_name(r.command_status);
  if (r.sense.size() > 13) {
    char text[64];
    snprintf(text, sizeof text, " sense_key 0x%x asc 0x%02x ascq 0x%02x", r.sense[2] & 0x0F, r.sense[12],
             r.sense[13]);
    out << text << sense_meaning(r.sense);
  }
  out << "\n";
}

// Sends a command; a refusal prints the firmware's reasons and the status.
bool send_or_refuse(Simulator& sim, const BmicCommand& c, std::ostream& out) {
  BmicResult r;
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, c); });
  if (!r.ok()) print_refusal(out, lines, r);
  // A change made whose save waits for its drives says so.
  for (const std::string& l : lines)
    if (r.ok() && l.find("saved once its drives can be reached") != std::string::npos) out << "firmware: " << l << "\n";
  return r.ok();
}

void rescan(Simulator& sim, std::ostream& out) {
  long rc = sim.kernel().chardevs().ioctl(control_device(), ZKNRD_IOCTL_REVALIDVOLS, 0, false);
  out << "rescan rc " << rc << "\n";
  if (rc < 0) out << "error: " << driver_refusal(rc) << "\n";
}

std::optional<unsigned long> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (*end) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// create

struct Level {
  const char* name;
  unsigned fault_tolerance;
};
constexpr Level kLevels[] = {{"0", 0}, {"1", 2}, {"1+0", 2}, {"4", 1}, {"5", 3}, {"5+1", 4}, {"n-way", 6}};

std::string level_name(unsigned ft, unsigned drives) {
  switch (ft) {
    case 0:
      return "0";
    case 1:
      return "4";
    case 2:
      return drives > 2 ? "1+0" : "1";
    case 3:
      return "5";
    case 4:
      return "5+1";
    case 5:
      return "6";
    case 6:
      return "n-way";
    default:
      return "ft" + std::to_string(ft);
  }
}

// Drives that hold parity or extra copies, as the level lays them out.
unsigned parity_drives(unsigned ft, unsigned n) {
  switch (ft) {
    case 1:
    case 3:
      return 1;
    case 2:
      return n / 2;
    case 4:
      return n / 2 + 1;
    case 6:
      return n - n / 3;
    default:
      return 0;
  }
}

std::optional<std::vector<unsigned>> parse_drives(const std::string& text) {
  std::vector<unsigned> drives;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    auto d = number(item);
    if (!d || *d >= kDrives || std::count(drives.begin(), drives.end(), unsigned(*d))) return std::nullopt;
    drives.push_back(unsigned(*d));
  }
  if (drives.empty()) return std::nullopt;
  return drives;
}

// SIZE: blocks, or bytes with a K, M, G or T suffix.
std::optional<uint64_t> parse_blocks(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char last = char(toupper(static_cast<unsigned char>(text.back())));
  if (last == 'K' || last == 'M' || last == 'G' || last == 'T') {
    auto n = number(text.substr(0, text.size() - 1));
    if (!n) return std::nullopt;
    unsigned shift = last == 'K' ? 10 : last == 'M' ? 20 : last == 'G' ? 30 : 40;
    return (uint64_t(*n) << shift) / 512;
  }
  auto n = number(text);
  if (!n) return std::nullopt;
  return *n;
}

// A new signature, drawn from the machine's generator (never 0).
uint32_t new_signature(Simulator& sim) {
  uint32_t v;
  do v = static_cast<uint32_t>(sim.kernel().random().next()); while (v == 0);
  return v;
}

std::vector<uint8_t> create_buffer(uint32_t signature, unsigned ft, const std::vector<unsigned>& drives,
                                   unsigned ctlr_drives, uint64_t blocks, unsigned strip, uint64_t offset) {
  std::vector<uint8_t> b(cfg::kSize, 0);
  uint32_t map = 0;
  for (unsigned d : drives) map |= 1u << d;
  put32(b, cfg::kSignature, signature);
  b[cfg::kDistMode] = 2;
  put16(b, cfg::kCtlrDrives, ctlr_drives);
  put16(b, cfg::kUnitDrives, unsigned(drives.size()));
  put16(b, cfg::kLevel, ft);
  put16(b, cfg::kParityDrives, parity_drives(ft, unsigned(drives.size())));
  put64(b, cfg::kBlocks, blocks);
  put16(b, cfg::kBlockSize, 512);
  put16(b, cfg::kStrip, strip);
  if (offset >= 0xFFFFFFFFu) {
    put32(b, cfg::kOffset32, 0xFFFFFFFFu);
    put64(b, cfg::kOffset64, offset);
  } else {
    put32(b, cfg::kOffset32, uint32_t(offset));
  }
  put32(b, cfg::kDriveMap, map);
  put16(b, cfg::kExtDriveMap, cfg::kDriveBitmap);
  put16(b, cfg::kExtSpareMap, cfg::kSpareBitmap);
  put16(b, cfg::kListOffset, cfg::kDriveList);
  put32(b, cfg::kLength, cfg::kSize);
  put32(b, cfg::kDriveBitmap, map);
  // The drives in the order given: the firmware keeps it.
  for (size_t i = 0; i < drives.size(); ++i) put16(b, cfg::kDriveList + 2 * i, drives[i]);
  return b;
}

void print_unit(Simulator& sim, const UnitView& v, std::ostream& out);

void create(Simulator& sim, const SimArgs& given, std::ostream& out) {
  // A last word "rpi" asks for rapid parity initialisation.
  SimArgs a = given;
  const bool rpi = a.size() > 3 && a.back() == "rpi";
  if (rpi) a.pop_back();
  if (a.size() < 3 || a.size() > 5) {
    out << "error: usage: create LEVEL DRIVES [SIZE] [STRIP] [rpi]\n";
    return;
  }
  const Level* level = nullptr;
  for (const Level& l : kLevels)
    if (a[1] == l.name) level = &l;
  auto drives = parse_drives(a[2]);
  std::optional<uint64_t> blocks = a.size() > 3 ? parse_blocks(a[3]) : uint64_t(0);
  std::optional<unsigned long> strip = a.size() > 4 ? number(a[4]) : kDefaultStrip;
  if (!level) {
    out << "error: LEVEL is 0, 1, 1+0, 4, 5, 5+1 or n-way\n";
    return;
  }
  if (!drives) {
    out << "error: DRIVES is a list of distinct drive numbers 0-31, like 0,1,2,3\n";
    return;
  }
  if (!blocks || !strip || *strip > 0xFFFF) {
    out << "error: SIZE is blocks or a size like 512M; STRIP is blocks\n";
    return;
  }

  auto ctlr = identify_controller(sim);
  if (!ctlr) {
    out << "error: the controller does not answer\n";
    return;
  }
  std::optional<unsigned> unit;
  uint32_t in_use = 0, wanted = 0;
  uint64_t offset = 0;
  for (unsigned d : *drives) wanted |= 1u << d;
  for (unsigned u = 0; u < kConfigurableUnits; ++u) {
    auto v = sense_unit(sim, u);
    if (!v) {
      out << "error: the controller does not answer\n";
      return;
    }
    if (!v->used()) {
      if (!unit) unit = u;
      continue;
    }
    in_use |= v->drive_map() | v->spare_map();
    // A new unit on drives that hold another goes behind its data.
    if (v->drive_map() & wanted) offset = std::max(offset, v->offset() + v->blocks_per_drive());
  }
  if (!unit) {
    out << "error: every unit (U00-U07) is in use\n";
    return;
  }
  uint32_t signature = ctlr->configured_units ? ctlr->signature : new_signature(sim);
  unsigned ctlr_drives = unsigned(__builtin_popcount(in_use | wanted));
  std::vector<uint8_t> buffer =
      create_buffer(signature, level->fault_tolerance, *drives, ctlr_drives, *blocks, unsigned(*strip), offset);
  if (rpi) buffer[cfg::kRapidParityInit] = 1;
  if (!send_or_refuse(sim, {kSetConfig, uint8_t(*unit), 0, 0, buffer, 0}, out)) return;
  out << "created U" << (*unit < 10 ? "0" : "") << *unit << "\n";
  if (auto v = sense_unit(sim, *unit); v && v->used()) print_unit(sim, *v, out);
  rescan(sim, out);
}

// ---------------------------------------------------------------------------
// volumes

const char* state_name(unsigned s) {
  static const char* const names[] = {
      "OK",          "FAILED",          "UNUSED",       "DEGRADED",         "NEEDS_REBUILD",     "REBUILDING",
      "WRONG_REPLACE", "LOOSE_CABLE",   "OVERHEATING",  "OVERHEATED",       "EXPANDING",         "NOT_AVAILABLE",
      "NEEDS_EXPAND", "SCSI_ID_CONFLICT", "EJECTED",    "ERASING",          "RESERVED",          "NEEDS_PS_REBUILD",
      "RPI_ONGOING", "RPI_PENDING",     "NEED_CRYPTO_KEY", "PLAINTEXT_LOCKOUT", "PLAINTEXT_MIGRATING",
      "CRYPTO_REKEYING", "CIPHERTEXT_LOCKOUT"};
  return s < sizeof names / sizeof names[0] ? names[s] : "INVALID";
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", p[i]);
    s += two;
  }
  return s;
}

std::string text(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && p[i]; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '.';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void print_unit(Simulator& sim, const UnitView& v, std::ostream& out) {
  const std::vector<uint8_t>& c = v.config;
  unsigned n = get16(c, cfg::kUnitDrives);
  char head[32];
  snprintf(head, sizeof head, "U%02u", v.unit);
  out << head << " RAID " << level_name(get16(c, cfg::kLevel), n) << " drives ";
  for (unsigned i = 0; i < n && i < kDrives; ++i) out << (i ? "," : "") << get16(c, cfg::kDriveList + 2 * i);
  out << " blocks " << get64(c, cfg::kBlocks) << " strip " << get16(c, cfg::kStrip);
  BmicResult status = bmic_command(sim, {kSenseUnitStatus, uint8_t(v.unit), 0, 0, {}, 1240});
  if (status.ok()) {
    const std::vector<uint8_t>& s = status.data;
    out << " state " << state_name(s[0]);
    // The rebuild under way: its drive, the part done and the blocks left.
    // The drive byte is only filled while a rebuild runs: a drive that is
    // not being rebuilt in the unit (none runs) is not named.
    unsigned drive = s[kStatusRebuildDrive];
    bool running = drive < kDrives && (get32(s, kStatusRebuildingMap) >> drive & 1);
    if (s[0] == kRebuilding && !running) out << " rebuild none";
    if (s[0] == kRebuilding && running) {
      char line[80];
      snprintf(line, sizeof line, " rebuild D%03u %u%% left %llu", drive, s[kStatusRebuildPercent + drive],
               static_cast<unsigned long long>(get64(s, kStatusBlocksLeft)));
      out << line;
    }
    // A rapid parity initialisation's blocks still to write.
    if (s[0] == kRpiOngoing || s[0] == kRpiPending)
      out << " rpi left " << static_cast<unsigned long long>(get64(s, kStatusBlocksLeft));
    // An expand's blocks still to move.
    if (s[0] == kExpanding) out << " expand left " << static_cast<unsigned long long>(get64(s, kStatusBlocksLeft));
    // The spares, each with the member it serves.
    uint32_t replacing = get32(s, kStatusReplacementMap);
    for (unsigned d = 0; d < kDrives; ++d) {
      if (!(v.spare_map() >> d & 1)) continue;
      char line[40];
      snprintf(line, sizeof line, " spare D%03u", d);
      out << line;
      if (replacing >> d & 1) {
        snprintf(line, sizeof line, " for D%03u", s[kStatusReplaced + d]);
        out << line;
      }
    }
  }
  BmicResult id = bmic_command(sim, {kIdUnit, uint8_t(v.unit), 0, 0, {}, 118});
  if (id.ok()) out << " id " << hex(&id.data[102], 16) << " label \"" << text(&id.data[30], 64) << "\"";
  out << "\n";
}

void volumes(Simulator& sim, const SimArgs&, std::ostream& out) {
  // The slots are read only until every configured unit is found, and the
  // units' states after that, just before the listing is printed: each
  // command takes firmware time, and a state read before many other
  // commands could be gone (a rebuild ended) by the time it is shown.
  auto ctlr = identify_controller(sim);
  if (!ctlr) {
    out << "error: the controller does not answer\n";
    return;
  }
  std::vector<UnitView> used;
  for (unsigned u = 0; u < kUnits && used.size() < ctlr->configured_units; ++u) {
    auto v = sense_unit(sim, u);
    if (!v) {
      out << "error: the controller does not answer\n";
      return;
    }
    if (v->used()) used.push_back(*v);
  }
  for (const UnitView& v : used) print_unit(sim, v, out);
  if (used.empty()) out << "no volumes\n";
}

// ---------------------------------------------------------------------------
// delete, fail, accept

void delete_unit(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto unit = a.size() == 2 ? number(a[1]) : std::nullopt;
  if (!unit || *unit >= kUnits) {
    out << "error: usage: delete N (a unit 0-63)\n";
    return;
  }
  auto ctlr = identify_controller(sim);
  std::vector<uint8_t> b(cfg::kSize, 0);
  put32(b, cfg::kSignature, ctlr ? ctlr->signature : 0);
  put32(b, cfg::kLength, cfg::kSize);
  if (!send_or_refuse(sim, {kSetConfig, uint8_t(*unit), 0, 0, b, 0}, out)) return;
  char line[32];
  snprintf(line, sizeof line, "deleted U%02lu\n", *unit);
  out << line;
  rescan(sim, out);
}

void fail(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto drive = a.size() == 2 ? number(a[1]) : std::nullopt;
  if (!drive || *drive >= kDrives) {
    out << "error: usage: fail DRIVE (a drive 0-31)\n";
    return;
  }
  if (!known_drive(sim, unsigned(*drive), out)) return;
  if (!send_or_refuse(sim, {kFailDrive, 0, 0, 0, {uint8_t(*drive)}, 0}, out)) return;
  char line[32];
  snprintf(line, sizeof line, "failed D%03lu\n", *drive);
  out << line;
}

// Whether a unit's state waits for the host (members missing or wrongly
// replaced, a failure the controller forced) rather than a latched failure.
bool waits_for_host(const BmicResult& status) {
  return status.ok() && (status.data[0] == kWrongReplace || status.data[0] == kLooseCable ||
                         status.data[0] == kNotAvailable || status.data[kStatusForcedFailure] != 0 ||
                         status.data[kStatusArrayForced] != 0);
}

// The configured units whose state waits for the host.
std::set<unsigned> units_waiting(Simulator& sim) {
  std::set<unsigned> waiting;
  auto ctlr = identify_controller(sim);
  if (!ctlr) return waiting;
  unsigned found = 0;
  for (unsigned u = 0; u < kUnits && found < ctlr->configured_units; ++u) {
    auto v = sense_unit(sim, u);
    if (!v) break;
    if (!v->used()) continue;
    ++found;
    BmicResult status = bmic_command(sim, {kSenseUnitStatus, uint8_t(u), 0, 0, {}, 1240});
    if (status.ok() && status.data[kStatusLatched] == 0 && waits_for_host(status)) waiting.insert(u);
  }
  return waiting;
}

void accept(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto unit = a.size() == 2 ? number(a[1]) : std::nullopt;
  if (!unit || *unit >= kUnits) {
    out << "error: usage: accept N (a unit 0-63)\n";
    return;
  }
  // The accept-media command takes only a failure the unit latched; a
  // state the load left waiting for the host (members missing or wrongly
  // replaced), or a failure the controller forced (cached data lost, an
  // expand given up), is accepted by the bypass command, as the controller
  // has it.
  BmicResult status = bmic_command(sim, {kSenseUnitStatus, uint8_t(*unit), 0, 0, {}, 1240});
  bool latched = status.ok() && status.data[kStatusLatched] != 0;
  bool waiting = waits_for_host(status);
  uint8_t command = !latched && waiting ? kBypassState : kAcceptMedia;
  // The bypass accepts the state of every unit that waits, not only the
  // one named: the host is told which others it took.
  const std::set<unsigned> before = command == kBypassState ? units_waiting(sim) : std::set<unsigned>{};
  if (!send_or_refuse(sim, {command, uint8_t(*unit), 0, 0, {}, 0}, out)) {
    // The controller's answer names no reason: the members it would need
    // and does not see are the usual one.
    std::string missing;
    if (auto v = sense_unit(sim, static_cast<unsigned>(*unit)); v && v->used()) {
      const unsigned n = get16(v->config, cfg::kUnitDrives);
      for (unsigned i = 0; i < n && i < kDrives; ++i) {
        const unsigned d = get16(v->config, cfg::kDriveList + 2 * i);
        if (auto cd = controller_drive(sim, d); cd && !cd->present) {
          char name[8];
          snprintf(name, sizeof name, "D%03u", d);
          missing += std::string(missing.empty() ? "" : ", ") + name;
        }
      }
    } else {
      out << "error: accept refused: no volume " << *unit << "\n";
      return;
    }
    if (!missing.empty())
      out << "error: accept refused: members missing (" << missing
          << "); put them back, or accept once the controller sees them\n";
    else
      out << "error: accept refused: the controller takes no accept of this volume's state\n";
    return;
  }
  char line[32];
  snprintf(line, sizeof line, "accepted U%02lu\n", *unit);
  out << line;
  if (!before.empty()) {
    const std::set<unsigned> after = units_waiting(sim);
    for (unsigned u : before)
      if (u != *unit && !after.count(u)) {
        char with[96];
        snprintf(with, sizeof with, "accepted U%02u with it: the controller accepts every waiting unit's state\n", u);
        out << with;
      }
  }
  rescan(sim, out);
}

// ---------------------------------------------------------------------------
// drives

void drives(Simulator& sim, const SimArgs&, std::ostream& out) {
  unsigned shown = 0;
  for (unsigned d = 0; d < kDrives; ++d) {
    BmicResult r = bmic_command(sim, {kIdPhysDrive, 0, uint32_t(d) << 24, 0, {}, 2048});
    // The driver refusing the command is not a drive that is missing.
    if (r.rc) {
      out << "error: " << driver_refusal(r.rc) << "\n";
      return;
    }
    if (r.command_status != 0 && r.data.size() < 2048) continue;
    const std::vector<uint8_t>& p = r.data;
    bool present = p[103] & 1, member = p[104] & 0x20, spare = p[104] & 0x40;
    // A drive the controller failed that still sits in its place is listed
    // with its failure, as a failed member or spare is.
    bool pulled = false;
    auto place = place_of_serial(sim, text(&p[52], 20), &pulled);
    bool failed_in_place = p[102] && place && !pulled;
    if (!present && !member && !spare && !failed_in_place) continue;
    char head[160];
    std::string connector = text(&p[112], 2);
    snprintf(head, sizeof head, "D%03u %s %s", d, present ? "present" : "absent",
             member ? "member" : spare ? "spare" : "unassigned");
    out << head << " model \"" << text(&p[20], 16) << "\" serial \"" << text(&p[52], 20) << "\" firmware \""
        << text(&p[92], 8) << "\" blocks "
        << get64(p, 122) << " place " << (connector.empty() ? "-" : connector) << ":" << unsigned(p[114]) << ":"
        << unsigned(p[115]);
    if (p[102]) out << " failure " << unsigned(p[102]) << " (" << failure_reason_meaning(p[102]) << ")";
    // Where the drive sits, as the machine's own commands and listings
    // call the place.
    if (place) out << (pulled ? " pulled from " : " in ") << place_name(sim.machine(), *place);
    out << "\n";
    ++shown;
  }
  if (!shown) out << "no drives\n";
}

const SimCommand create_cmd(
    "create",
    "create LEVEL DRIVES [SIZE] [STRIP] [rpi]: make a volume (LEVEL 0, 1, 1+0, 4, 5, 5+1 or n-way; DRIVES like "
    "0,1,2,3; SIZE in blocks or like 512M, all when left out; STRIP in blocks, 128 when left out; rpi: rapid "
    "parity initialisation) and rescan",
    create);
const SimCommand volumes_cmd("volumes",
                             "volumes: every volume with its level, drives, size, strip, state (with a rebuild's drive, "
                             "progress and blocks left, a rapid parity initialisation's or an expand's blocks left), spares, identifier and label",
                             volumes);
const SimCommand delete_cmd("delete", "delete N: delete volume N and rescan", delete_unit);
const SimCommand drives_cmd("drives", "drives: every drive position with its model, serial number, size, state and place",
                            drives);
const SimCommand fail_cmd("fail", "fail DRIVE: fail a drive as the host asks the controller to", fail);
const SimCommand accept_cmd("accept",
                            "accept N: accept volume N's state after members went missing or its cached data "
                            "were lost (the controller's accept-media command, or its bypass command for a state "
                            "the load left waiting or a failure the controller forced), and rescan",
                            accept);

}  // namespace

// ---------------------------------------------------------------------------
// The client

namespace {
// How long a pass-through is waited for, in firmware time: as long as the
// console's longest wait, well beyond the longest the firmware itself waits
// before it answers (a drive-firmware status waits up to 300 s for a scan).
constexpr uint32_t kPassthruWaitMs = 600000;
std::atomic<uint64_t> passthroughs_given_up_count{0};
}  // namespace

uint64_t passthroughs_given_up() { return passthroughs_given_up_count.load(); }

long passthru_ioctl(Simulator& sim, unsigned cmd, void* record, void* data, bool compat) {
  struct Call {
    std::mutex lock;
    long rc = 0;
    bool returned = false, given_up = false;
  };
  auto call = std::make_shared<Call>();
  zkplat::Kernel& kernel = sim.kernel();
  call_bounded(
      [call, &kernel, cmd, record, data, compat] {
        long rc = kernel.chardevs().ioctl(control_device(), cmd, reinterpret_cast<unsigned long>(record), compat);
        std::lock_guard<std::mutex> g(call->lock);
        call->rc = rc;
        call->returned = true;
        if (call->given_up) {
          zkplat::UserSpace::free(data);
          zkplat::UserSpace::free(record);
        }
      },
      kPassthruWaitMs);
  std::lock_guard<std::mutex> g(call->lock);
  if (call->returned) return call->rc;
  call->given_up = true;
  ++passthroughs_given_up_count;
  return -ETIMEDOUT;
}

BmicResult passthru_command(Simulator& sim, const PassthruCommand& c) {
  BmicResult result;
  size_t len = c.in ? c.in : c.out.size();
  if (c.both && c.out.size() > len) len = c.out.size();
  auto* data = static_cast<uint8_t*>(zkplat::UserSpace::alloc(len ? len : 1));
  auto* record = static_cast<BIG_IOCTL_Command_struct*>(zkplat::UserSpace::alloc(sizeof(BIG_IOCTL_Command_struct)));
  if (!data || !record || c.cdb.empty() || c.cdb.size() > sizeof record->Request.CDB) {
    zkplat::UserSpace::free(data);
    zkplat::UserSpace::free(record);
    result.rc = c.cdb.empty() || c.cdb.size() > sizeof record->Request.CDB ? -EINVAL : -ENOMEM;
    return result;
  }
  if (!c.out.empty()) memcpy(data, c.out.data(), c.out.size());
  BIG_IOCTL_Command_struct cmd{};
  memcpy(cmd.LUN_info, c.lun.data(), sizeof cmd.LUN_info);
  uint8_t direction = c.in ? CISS_XFER_READ : c.out.empty() ? CISS_XFER_NONE : CISS_XFER_WRITE;
  if (c.both && c.in && !c.out.empty()) direction = CISS_XFER_READ | CISS_XFER_WRITE;
  cmd.Request.CDBLen = uint8_t(c.cdb.size());
  cmd.Request.Type = ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, direction);
  memcpy(cmd.Request.CDB, c.cdb.data(), c.cdb.size());
  cmd.Request.Timeout = c.timeout;
  cmd.malloc_size = ZKNRD_MAX_KMALLOC_SIZE;
  cmd.buf_size = uint32_t(len);
  cmd.buf = len ? reinterpret_cast<uint64_t>(data) : 0;
  memcpy(record, &cmd, sizeof cmd);
  result.rc = passthru_ioctl(sim, ZKNRD_IOCTL_BIG_PASSTHRU, record, data, false);
  if (result.rc == -ETIMEDOUT) return result;  // the buffers are the call's now
  if (result.rc == 0) {
    const zknrd_error_info& e = record->error_info;
    result.command_status = e.CommandStatus;
    result.scsi_status = e.ScsiStatus;
    size_t sense = std::min<size_t>(e.SenseLen, sizeof e.SenseInfo);
    result.sense.assign(e.SenseInfo, e.SenseInfo + sense);
    if (c.in) result.data.assign(data, data + c.in);
  }
  zkplat::UserSpace::free(data);
  zkplat::UserSpace::free(record);
  return result;
}

BmicResult bmic_command(Simulator& sim, const BmicCommand& c) {
  size_t len = c.in ? c.in : c.out.size();
  PassthruCommand p;
  p.cdb.assign(10, 0);
  p.cdb[0] = c.out.empty() ? kBmicRead : kBmicWrite;
  p.cdb[1] = c.unit;
  for (int i = 0; i < 4; ++i) p.cdb[2 + i] = uint8_t(c.block >> (24 - 8 * i));
  p.cdb[6] = c.command;
  p.cdb[7] = uint8_t(len >> 8);
  p.cdb[8] = uint8_t(len);
  p.cdb[9] = c.drive_high;
  p.out = c.out;
  p.in = c.in;
  return passthru_command(sim, p);
}

std::vector<std::string> console_lines_during(Simulator& sim, const std::function<void()>& f) {
  auto& klog = sim.kernel().klog();
  bool was_on = raidstack_sob_logging != 0;
  uint64_t capture = klog.begin_capture();
  if (!was_on) sim.kernel().procfs().write(kProcPath, "enable serial output buffer\n");
  f();
  // Taken before logging goes off again: its notice would end a line the
  // console left open.
  std::string text = klog.end_capture(capture);
  std::vector<std::string> lines;
  int switches = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string t = text.substr(at, end - at);
    if (t.rfind("zknrd: Turning", 0) == 0)
      ++switches;
    else
      lines.push_back(std::move(t));
    at = end + 1;
  }
  // Logging goes back off unless f itself switched it (a proc line that
  // asks for it) beside this one.
  if (!was_on && switches <= 1) sim.kernel().procfs().write(kProcPath, "disable serial output buffer\n");
  return lines;
}

namespace {
std::mutex saved_later_lock;
std::vector<std::string> saved_later_lines;
}  // namespace

std::vector<std::string> take_saved_later_lines() {
  std::lock_guard<std::mutex> g(saved_later_lock);
  return std::exchange(saved_later_lines, {});
}

std::vector<std::string> firmware_lines_during(Simulator& sim, const std::function<void()>& f) {
  std::vector<std::string> lines;
  for (auto& t : console_lines_during(sim, f)) {
    // "[MM/DD hh:mm:ss] " once the firmware's clock is set.
    if (t.size() > 17 && t[0] == '[' && t[16] == ']') t = t.substr(18);
    if (t.find("saved once its drives can be reached") != std::string::npos) {
      std::lock_guard<std::mutex> g(saved_later_lock);
      saved_later_lines.push_back(t);
    }
    if (!t.empty()) lines.push_back(t);
  }
  return lines;
}

}  // namespace zkhost
