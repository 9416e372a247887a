// `expand`: a volume's new layout (more drives, another level, a larger
// size, another strip) as a storage tool asks for it: the volume's
// configuration is read back with SENSE_CONFIG, changed, and sent with the
// expand form of SET_CONFIG (0x54). The controller then moves the data in
// the background; `volumes` shows its progress.
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "code_names.h"
#include "management_client.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Reads a volume's 372-byte configuration, patches the fields that describe its layout and sends
// the whole block back to the controller. expand() does this in a fixed order: check all
// arguments, read the volume, read the other volumes to learn which drives are in use, patch a
// copy, send it. Fields it does not write go back as they were read, which is how an omitted
// LEVEL, SIZE or STRIP keeps its value. The number and byte helpers above it only parse text and
// place little-endian fields.
constexpr uint8_t kSenseConfig = 0x50, kSetConfigExpand = 0x54;
constexpr size_t kSize = 372;
constexpr size_t kConfigured = 4, kCtlrDrives = 8, kUnitDrives = 10, kLevel = 12, kParityDrives = 14, kBlocks = 16;
constexpr size_t kStrip = 50, kDriveMap = 98, kSpareMap = 114, kExtDriveMap = 250, kExtSpareMap = 252;
// The drive list of 32 two-byte entries starts at 308 and ends at 372, which is kSize.
constexpr size_t kListOffset = 254, kLength = 256, kDriveBitmap = 300, kSpareBitmap = 304, kDriveList = 308;
constexpr size_t kBlocksU32 = 74;
constexpr unsigned kDrives = 32, kConfigurableUnits = 8;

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
// get16 returns an unsigned value, so shifting the upper half by 16 cannot overflow a signed int.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

// Base 0 takes decimal, 0x hexadecimal and, after a leading 0, octal: "010" is 8. Trailing
// characters are refused, but "-1" comes back as the largest unsigned long, so callers must check
// the range.
std::optional<unsigned long> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 0);
  if (*end) return std::nullopt;
  return v;
}

// Keeps the drives in the order given, which becomes the order of the drive list. An empty item,
// as in "0,,1", a duplicate or an empty text is refused. The limit of 31 also keeps the later
// shift `1u << d` within 32 bits.
std::optional<std::vector<unsigned>> parse_drives(const std::string& text) {
  std::vector<unsigned> drives;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    auto d = number(item);
    if (!d || *d >= kDrives) return std::nullopt;
    for (unsigned x : drives)
      if (x == *d) return std::nullopt;
    drives.push_back(unsigned(*d));
  }
  if (drives.empty()) return std::nullopt;
  return drives;
}

// SIZE as every command takes it, in blocks; a number too large for a
// drive is refused here rather than sent cut to the controller.
std::optional<uint64_t> parse_blocks(const std::string& text) {
  auto bytes = parse_size_arg(text);
  if (!bytes) return std::nullopt;
  // The division rounds down, so a remainder under 512 bytes is dropped.
  return *bytes / 512;
}

// Pairs the LEVEL word with the code written at kLevel; "1" and "1+0" share code 2.
struct Level {
  const char* name;
  unsigned fault_tolerance;
};
constexpr Level kLevels[] = {{"0", 0}, {"1", 2}, {"1+0", 2}, {"4", 1}, {"5", 3}, {"5+1", 4}, {"n-way", 6}};

// Counts the drives' worth of space that redundancy takes, from the level's code and the number of
// drives, in integer division. With six drives, code 2 gives 3, code 4 gives 4 and code 6 gives 6
// - 2 = 4.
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

void expand(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() < 3 || a.size() > 6) {
    out << "error: usage: expand N DRIVES [LEVEL] [SIZE] [STRIP]\n";
    return;
  }
  auto unit = number(a[1]);
  auto drives = parse_drives(a[2]);
  if (!unit || *unit >= kConfigurableUnits) {
    out << "error: N is a volume 0-7\n";
    return;
  }
  if (!drives) {
    out << "error: DRIVES is a list of distinct drive numbers 0-31, like 0,1,2,3\n";
    return;
  }
  // Null stands for a LEVEL left out, in which case the code is taken from the configuration read
  // below.
  const Level* level = nullptr;
  if (a.size() > 3) {
    for (const Level& l : kLevels)
      if (a[3] == l.name) level = &l;
    if (!level) {
      out << "error: LEVEL is 0, 1, 1+0, 4, 5, 5+1 or n-way\n";
      return;
    }
  }
  // For both values 0 means "keep what the volume has", so a STRIP typed as 0 acts like one left
  // out.
  std::optional<uint64_t> blocks = a.size() > 4 ? parse_blocks(a[4]) : std::optional<uint64_t>(0);
  std::optional<unsigned long> strip = a.size() > 5 ? number(a[5]) : std::optional<unsigned long>(0);
  if (!blocks || !strip || *strip > 0xFFFF) {
    out << "error: SIZE is " << kSizeRule << " (at most 1024T); STRIP is blocks (at most 65535)\n";
    return;
  }

  // The volume as it is, and the drives every volume uses.
  BmicResult sense = bmic_command(sim, {kSenseConfig, uint8_t(*unit), 0, 0, {}, kSize});
  if (sense.rc) {
    out << "error: " << driver_refusal(sense.rc) << "\n";
    return;
  }
  // The size is compared before the byte at kConfigured is read, so a short reply never gets
  // indexed.
  if (!sense.ok() || sense.data.size() != kSize || sense.data[kConfigured] != 2) {
    out << "error: volume " << *unit << " is not configured\n";
    return;
  }
  uint32_t used = 0, wanted = 0;
  for (unsigned d : *drives) wanted |= 1u << d;
  for (unsigned u = 0; u < kConfigurableUnits; ++u) {
    // The volume being expanded was read above and is not read again. A volume that cannot be read
    // or is not configured adds no drives.
    BmicResult v = u == *unit ? sense : bmic_command(sim, {kSenseConfig, uint8_t(u), 0, 0, {}, kSize});
    if (v.ok() && v.data.size() == kSize && v.data[kConfigured] == 2)
      used |= get32(v.data, kDriveMap) | get32(v.data, kSpareMap);
  }

  std::vector<uint8_t> b = sense.data;
  unsigned ft = level ? level->fault_tolerance : get16(b, kLevel);
  // Counts each drive once over all volumes, their spares and the new list. With drives 0-3 in use
  // (0x0F) and 0,1,4 wanted (0x13), the union is 0x1F, so 5 is stored.
  put16(b, kCtlrDrives, unsigned(__builtin_popcount(used | wanted)));
  put16(b, kUnitDrives, unsigned(drives->size()));
  put16(b, kLevel, ft);
  // Depends on both the level and the new number of drives, so it is worked out again even when
  // the level stays the same.
  put16(b, kParityDrives, parity_drives(ft, unsigned(drives->size())));
  if (*blocks) {
    put64(b, kBlocks, *blocks);
    // The 32-bit copy of the size is capped: 6442450944 blocks are stored there as 0xFFFFFFFF,
    // while kBlocks holds the full number.
    put32(b, kBlocksU32, *blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(*blocks));
  }
  if (*strip) put16(b, kStrip, unsigned(*strip));
  put32(b, kDriveMap, wanted);
  // The map is stored twice, and the words at kExtDriveMap and kExtSpareMap hold the offsets of
  // the second maps, not drive bits. The same goes for kListOffset.
  put32(b, kDriveBitmap, wanted);
  put16(b, kExtDriveMap, kDriveBitmap);
  put16(b, kExtSpareMap, kSpareBitmap);
  put16(b, kListOffset, kDriveList);
  put32(b, kLength, kSize);
  // Unused entries are zeroed so that no drive of the old list remains. As 0 is also a drive
  // number, only the count at kUnitDrives tells where the list ends.
  for (size_t i = 0; i < 32; ++i) put16(b, kDriveList + 2 * i, i < drives->size() ? (*drives)[i] : 0);
  // Sense reports only the volume's flags; none of them is asked for here.
  b[57] = 0;

  BmicResult r;
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, {kSetConfigExpand, uint8_t(*unit), 0, 0, b, 0}); });
  if (r.rc) {
    for (const std::string& l : lines) out << "firmware: " << l << "\n";
    out << "error: " << driver_refusal(r.rc) << "\n";
    return;
  }
  if (!r.ok()) {
    for (const std::string& l : lines) out << "firmware: " << l << "\n";
    out << "refused: command_status " << command_status_text(r.command_status) << sense_meaning(r.sense) << "\n";
    // The hint only where the firmware's own line gives the module as the
    // reason.
    bool cache_problem = false;
    for (const std::string& l : lines) cache_problem |= l.find("cache_prob=1") != std::string::npos;
    if (cache_problem && !sim.machine().cache_module())
      out << "missing: the cache module (an expand stages its data in the module's memory; start with --cache)\n";
    return;
  }
  char line[40];
  snprintf(line, sizeof line, "expanding U%02lu\n", *unit);
  out << line;
}

const SimCommand expand_cmd("expand",
                            "expand N DRIVES [LEVEL] [SIZE] [STRIP]: change volume N's layout in the background "
                            "(its drives like 0,1,2,3; LEVEL 0, 1, 1+0, 4, 5, 5+1 or n-way, SIZE in blocks or like "
                            "96M, STRIP in blocks, each as it is when left out)",
                            expand);

}  // namespace

}  // namespace zkhost
