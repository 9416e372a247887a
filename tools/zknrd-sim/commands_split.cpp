// Volumes rearranged as a storage management tool does it: a mirrored
// volume split in two and its halves joined again (SPLIT_RESYNC), and the
// volumes renumbered (REORDER_UNITS). The tool reads the volumes'
// configuration back (SENSE_CONFIG), builds the buffer the command takes,
// and rescans afterwards so that the host sees the change.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "code_names.h"
#include "management_client.h"
#include "simulator.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_ioctl.h"
#include "zkplat/chardev.h"

namespace zkhost {

namespace {

// Carries out the three volume commands by reading a unit's configuration, changing a copy of it
// and sending that copy back. split and resync take the 372 bytes that kSenseConfig returned,
// overwrite level, parity, drives, signature and flags, and leave the other fields as read.
// reorder needs no configuration and builds a small table of unit numbers instead. All three go
// through send, which prints why a command was refused, and call rescan only after it was
// accepted.
constexpr uint8_t kIdCtlr = 0x11, kSenseConfig = 0x50, kReorder = 0x56, kSplitResync = 0x5E;
// Unit numbers up to 63 are accepted on the command line, but the search for a free unit and the
// count of drives in use look only at units 0 to 7.
constexpr unsigned kUnits = 64, kConfigurableUnits = 8, kDrives = 32;
constexpr unsigned kFtRaid0 = 0, kFtRaid1 = 2, kFtRaid5 = 3, kFtRaid51 = 4, kFtNway = 6;

// The configuration buffer's fields (little-endian).
constexpr size_t kSize = 372, kSignature = 0, kConfigured = 4, kCtlrDrives = 8, kUnitDrives = 10, kLevel = 12;
constexpr size_t kParityDrives = 14, kSplitFlags = 56, kSplitSignature = 58, kDriveMap = 98, kSpareMap = 114;
// The drive list holds 32 entries of 16 bits and ends exactly with the buffer: 308 + 2 * 32 = 372.
constexpr size_t kSplitUnit = 232, kDriveBitmap = 300, kDriveList = 308;
// Flag bits that are ORed together: a resync with both "id" and "number" sends 0x02 | 0x04 | 0x08
// = 0x0E.
constexpr uint8_t kSplit = 0x01, kResync = 0x02, kTakeIdentity = 0x04, kTakeNumber = 0x08;

// Low byte first: 0x1234 is stored as 34 12. The offset is not checked, so the buffer must already
// have its full size.
void put16(std::vector<uint8_t>& b, size_t at, unsigned v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
unsigned get16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

// Base 0 lets the prefix choose: "16" and "0x10" are both sixteen, and "010" is eight. Empty text
// is refused first, because strtoul would turn it into a 0 with nothing left over.
std::optional<unsigned long> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (*end) return std::nullopt;
  return v;
}

// The limit itself is excluded. One bad or empty item between commas refuses the whole list, a
// closing comma is ignored, and repeated numbers are kept in the order given.
std::optional<std::vector<unsigned>> list_of(const std::string& text, unsigned limit) {
  std::vector<unsigned> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    auto v = number(item);
    if (!v || *v >= limit) return std::nullopt;
    out.push_back(unsigned(*v));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// One unit's raw configuration and the fields read from it. The accessors index the buffer without
// a check, so used() must be true first: it requires the full 372 bytes and a configured byte of
// 2.
struct Unit {
  std::vector<uint8_t> config;
  bool used() const { return config.size() == kSize && config[kConfigured] == 2; }
  unsigned drives() const { return get16(config, kUnitDrives); }
  unsigned level() const { return get16(config, kLevel); }
  unsigned parity() const { return get16(config, kParityDrives); }
  std::vector<unsigned> list() const {
    std::vector<unsigned> l;
    // The cap of 32 keeps a larger drive count in the configuration from reading past the end; the
    // last entry takes bytes 370 and 371.
    for (unsigned i = 0; i < drives() && i < kDrives; ++i) l.push_back(get16(config, kDriveList + 2 * i));
    return l;
  }
  uint32_t drive_map() const { return get32(config, kDriveMap); }
  uint32_t spare_map() const { return get32(config, kSpareMap); }
};

// The silent variant for loops over the units: a unit that cannot be read gives nothing, and the
// callers pass over it.
std::optional<Unit> sense(Simulator& sim, unsigned unit) {
  BmicResult r = bmic_command(sim, {kSenseConfig, uint8_t(unit), 0, 0, {}, kSize});
  if (!r.ok()) return std::nullopt;
  return Unit{r.data};
}

// The unit's configuration, or nothing after saying why the controller
// did not give it (which is not the unit being unused).
std::optional<Unit> sense_or_say(Simulator& sim, unsigned unit, std::ostream& out) {
  BmicResult r = bmic_command(sim, {kSenseConfig, uint8_t(unit), 0, 0, {}, kSize});
  if (r.rc) {
    out << "error: " << driver_refusal(r.rc) << "\n";
    return std::nullopt;
  }
  if (!r.ok()) {
    out << "refused: command_status " << command_status_text(r.command_status) << sense_meaning(r.sense) << "\n";
    return std::nullopt;
  }
  return Unit{r.data};
}

// The 32-bit value at byte 1 of the controller's identify data, or 0 when the command fails.
uint32_t signature(Simulator& sim) {
  BmicResult r = bmic_command(sim, {kIdCtlr, 0, 0, 0, {}, 306});
  return r.ok() ? get32(r.data, 1) : 0;
}

// A new signature, drawn from the machine's generator (never 0).
uint32_t new_signature(Simulator& sim) {
  uint32_t v;
  do v = static_cast<uint32_t>(sim.kernel().random().next()); while (v == 0);
  return v;
}

// Drives of every configured unit (members and spares), and the new ones.
unsigned controller_drives(Simulator& sim, uint32_t more) {
  // A bit per drive, so a spare shared by volumes counts once: maps 0x0F and 0x30 with spare 0x40
  // in both give 7 drives.
  uint32_t all = more;
  for (unsigned u = 0; u < kConfigurableUnits; ++u)
    if (auto v = sense(sim, u); v && v->used()) all |= v->drive_map() | v->spare_map();
  return unsigned(__builtin_popcount(all));
}

// The buffer's drives: map, bitmap and list in the order given.
void set_drives(std::vector<uint8_t>& b, const std::vector<unsigned>& drives) {
  // Each drive number must be below 32 for the shift. Drives 0 and 2 give map 0x5.
  uint32_t map = 0;
  for (unsigned d : drives) map |= 1u << d;
  put16(b, kUnitDrives, unsigned(drives.size()));
  put32(b, kDriveMap, map);
  put32(b, kDriveBitmap, map);
  // Writes all 32 entries; those past the new list become 0, so no drive of the configuration that
  // was copied stays behind.
  for (size_t i = 0; i < kDrives; ++i) put16(b, kDriveList + 2 * i, i < drives.size() ? drives[i] : 0);
}

// Returns one static buffer that the next call overwrites, so print the name before asking for
// another. The chained output in split relies on C++17 evaluating the operands of << from left to
// right.
const char* unit_name(unsigned u) {
  static char text[16];
  snprintf(text, sizeof text, "U%02u", u);
  return text;
}

// Sends the command; a refusal prints the firmware's reasons and status.
bool send(Simulator& sim, uint8_t command, unsigned unit, const std::vector<uint8_t>& out, std::ostream& o) {
  BmicResult r;
  // The lambda fills r while the firmware's output is being collected; the lines are shown only
  // when the command failed.
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, {command, uint8_t(unit), 0, 0, out, 0}); });
  if (r.ok()) return true;
  for (const std::string& l : lines) o << "firmware: " << l << "\n";
  // A non-zero rc means the driver turned the request down, so there is no controller status to
  // report; otherwise the status and sense explain the refusal.
  if (r.rc) {
    o << "error: " << driver_refusal(r.rc) << "\n";
  } else {
    o << "refused: command_status " << command_status_text(r.command_status);
    // The sense key is the low half of byte 2 and the additional sense code is byte 12, so shorter
    // sense data is not taken apart.
    if (r.sense.size() > 13) {
      char text[64];
      snprintf(text, sizeof text, " sense_key 0x%x asc 0x%02x", r.sense[2] & 0x0F, r.sense[12]);
      o << text;
    }
    o << sense_meaning(r.sense);
    o << "\n";
  }
  return false;
}

void rescan(Simulator& sim, std::ostream& out) {
  // Uses the controller's own device name when the driver has one, else the fixed name.
  std::string dev = disk_h_ptr ? disk_h_ptr->devname : "zknrd0";
  long rc = sim.kernel().chardevs().ioctl(dev, ZKNRD_IOCTL_REVALIDVOLS, 0, false);
  out << "rescan rc " << rc << "\n";
  if (rc < 0) out << "error: " << driver_refusal(rc) << "\n";
}

void split(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto unit = a.size() == 3 ? number(a[1]) : std::nullopt;
  auto keep = a.size() == 3 ? list_of(a[2], kDrives) : std::nullopt;
  if (!unit || *unit >= kUnits || !keep) {
    out << "error: usage: split N DRIVES (unit N keeps DRIVES, like 0,1)\n";
    return;
  }
  auto v = sense_or_say(sim, unsigned(*unit), out);
  if (!v) return;
  if (!v->used()) {
    out << "error: " << unit_name(unsigned(*unit)) << " is not in use\n";
    return;
  }
  // Takes the lowest unit of U00-U07 that answers and is unused. One whose configuration cannot be
  // read is not taken for free.
  std::optional<unsigned> other;
  for (unsigned u = 0; u < kConfigurableUnits && !other; ++u)
    if (u != *unit)
      if (auto w = sense(sim, u); w && !w->used()) other = u;
  if (!other) {
    out << "error: every unit (U00-U07) is in use\n";
    return;
  }
  std::vector<uint8_t> b = v->config;
  // The unit keeps one copy fewer: RAID 1 becomes RAID 0, RAID 5+1 RAID 5,
  // an n-way mirror of N copies one of N - 1.
  unsigned level = kFtRaid0, parity = 0;
  if (v->level() == kFtRaid51) {
    level = kFtRaid5;
    parity = 1;
  } else if (v->level() == kFtNway) {
    // Parity drives are all those beyond the first copy. Six drives with parity 4 make 2 primary
    // drives and 3 copies; keeping 4 drives leaves RAID 1 with parity 2. Eight drives with parity
    // 6 are 4 copies, and keeping 6 stays n-way with parity 4.
    unsigned primary = v->drives() - v->parity();
    unsigned copies = primary ? v->drives() / primary : 0;
    level = copies == 3 ? kFtRaid1 : kFtNway;
    parity = unsigned(keep->size()) - primary;
  }
  put16(b, kLevel, level);
  put16(b, kParityDrives, parity);
  set_drives(b, *keep);
  // A split only divides drives already configured, so none are added to the count.
  put16(b, kCtlrDrives, controller_drives(sim, 0));
  put32(b, kSignature, signature(sim));
  b[kSplitFlags] = kSplit;
  put32(b, kSplitSignature, new_signature(sim));
  put16(b, kSplitUnit, *other);
  if (!send(sim, kSplitResync, unsigned(*unit), b, out)) return;
  out << "split " << unit_name(unsigned(*unit));
  out << " into " << unit_name(unsigned(*unit)) << " and " << unit_name(*other) << "\n";
  rescan(sim, out);
}

void resync(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto unit = a.size() >= 3 ? number(a[1]) : std::nullopt;
  auto other = a.size() >= 3 ? number(a[2]) : std::nullopt;
  uint8_t flags = kResync;
  bool words_ok = a.size() >= 3 && a.size() <= 5;
  // The optional words may come in either order; an unknown one leads to the usage message.
  for (size_t i = 3; i < a.size(); ++i) {
    if (a[i] == "id")
      flags |= kTakeIdentity;
    else if (a[i] == "number")
      flags |= kTakeNumber;
    else
      words_ok = false;
  }
  if (!words_ok || !unit || !other || *unit >= kUnits || *other >= kUnits) {
    out << "error: usage: resync N OTHER [id] [number] (id: N takes OTHER's identifier and label; number: the "
           "result takes OTHER's number)\n";
    return;
  }
  auto v = sense_or_say(sim, unsigned(*unit), out);
  if (!v) return;
  auto w = sense_or_say(sim, unsigned(*other), out);
  if (!w) return;
  if (!v->used() || !w->used()) {
    out << "error: both volumes must be in use\n";
    return;
  }
  std::vector<unsigned> drives = v->list(), theirs = w->list();
  // N's own drives come first and OTHER's follow, so the second half of the list is the joined
  // copy.
  drives.insert(drives.end(), theirs.begin(), theirs.end());
  const unsigned n = unsigned(drives.size());
  // Two RAID 0 volumes become RAID 1 with half the drives as parity: 2 + 2 gives 4 and 2.
  unsigned level = kFtRaid1, parity = n / 2;
  if (v->level() == kFtRaid5 && w->level() == kFtRaid5) {
    level = kFtRaid51;
    // Each RAID 5 half has one parity drive, and the whole second half is redundant: 3 + 3 drives
    // give 6 / 2 + 1 = 4.
    parity = n / 2 + 1;
  } else if (v->level() != kFtRaid0 || w->level() != kFtRaid0) {
    level = kFtNway;
    // The RAID 0 side holds exactly one copy, so its size is that of the primary set: a 4-drive
    // RAID 1 joined with a 2-drive RAID 0 gives 6 drives and parity 4.
    const Unit& striped = v->level() == kFtRaid0 ? *v : *w;
    parity = n - striped.drives();
  }
  std::vector<uint8_t> b = v->config;
  put16(b, kLevel, level);
  put16(b, kParityDrives, parity);
  set_drives(b, drives);
  put16(b, kCtlrDrives, controller_drives(sim, 0));
  put32(b, kSignature, signature(sim));
  b[kSplitFlags] = flags;
  put16(b, kSplitUnit, unsigned(*other));
  if (!send(sim, kSplitResync, unsigned(*unit), b, out)) return;
  out << "resynced " << unit_name(unsigned(*unit));
  out << " with " << unit_name(unsigned(*other)) << "\n";
  rescan(sim, out);
}

void reorder(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto order = a.size() == 2 ? list_of(a[1], 256) : std::nullopt;
  if (!order || order->size() > 32) {
    out << "error: usage: reorder OLD0,OLD1,... (the old unit that becomes unit 0, 1, ...; the rest keep their "
           "numbers)\n";
    return;
  }
  std::vector<uint8_t> b(40, 0);
  // Fills 32 entries, each position holding the old unit that moves there: "1,0" gives 1, 0, 2, 3
  // and so on up to 31. Bytes 32-39 stay 0.
  for (unsigned i = 0; i < 32; ++i) b[i] = uint8_t(i < order->size() ? (*order)[i] : i);
  if (!send(sim, kReorder, 0, b, out)) return;
  out << "reordered\n";
  rescan(sim, out);
}

const SimCommand split_cmd("split",
                           "split N DRIVES: split mirrored volume N; it keeps DRIVES (one copy fewer) and the "
                           "other half becomes the first free volume (SPLIT_RESYNC), then rescan",
                           split);
const SimCommand resync_cmd("resync",
                            "resync N OTHER [id] [number]: join volume OTHER's drives to volume N as its mirror, "
                            "to be rebuilt (id: N takes OTHER's identifier and label; number: the result takes "
                            "OTHER's number), then rescan",
                            resync);
const SimCommand reorder_cmd("reorder",
                             "reorder OLD0,OLD1,...: renumber the volumes: the old volume OLDi becomes volume i, "
                             "volumes not named keep their numbers (REORDER_UNITS), then rescan",
                             reorder);

}  // namespace

}  // namespace zkhost
