// Simulator commands of the write cache as a storage management tool drives
// it: the cache status (SENSE_CACHE) decoded, the per-volume caching switch
// and disabling (SET_CACHE built from the sensed settings), and the flush
// before a power action (FLUSH_CACHE).
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "code_names.h"
#include "management_client.h"
#include "simulator.h"

namespace zkhost {

namespace {

constexpr uint8_t kSetCache = 0xC0, kSenseCache = 0xC1, kFlushCache = 0xC2;
constexpr size_t kStatusSize = 280, kFlushSize = 32;
// Offsets of two 64-bit maps in the status, one bit per volume. They take bytes 256-263 and
// 264-271, inside the 280 bytes of the status.
constexpr size_t kDisableMap = 256, kFailureMap = 264;
constexpr unsigned kUnits = 64;

// The fields are little-endian: bytes 34 12 read as 0x1234. None of these helpers checks its
// range, so the buffer must be known to be long enough, which sense() ensures for the status.
uint32_t get16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t get64(const std::vector<uint8_t>& b, size_t at) { return get32(b, at) | uint64_t(get32(b, at + 4)) << 32; }
// The casts keep just the low 16 bits, so put32 can pass its whole value here for the lower half.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// Sends one command and prints the firmware's lines; true when it passed.
bool send(Simulator& sim, const BmicCommand& c, std::ostream& out, BmicResult* result, bool show_lines) {
  BmicResult r;
  // The command runs inside the capture, so the lines collected are those the firmware printed
  // while it ran.
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, c); });
  if (result) *result = r;
  // A failed command shows its firmware lines even when the caller asked for quiet, because they
  // may tell the reason.
  if (show_lines || !r.ok())
    for (const std::string& l : lines) out << "firmware: " << l << "\n";
  if (r.ok()) return true;
  // A nonzero rc means the driver turned the command down. Otherwise the firmware answered, and
  // its command status and sense data are shown.
  if (r.rc) {
    out << "error: " << driver_refusal(r.rc) << "\n";
  } else {
    out << "refused: command_status " << command_status_text(r.command_status);
    // In fixed-format sense data the key is the low half of byte 2, and the additional code and
    // its qualifier are bytes 12 and 13, so 14 bytes are needed. Key 5 with code 0x24 and
    // qualifier 0 prints as "5/24/00".
    if (r.sense.size() >= 14) {
      char kcq[48];
      snprintf(kcq, sizeof kcq, " sense %x/%02x/%02x", r.sense[2] & 0x0F, r.sense[12], r.sense[13]);
      out << kcq;
    }
    out << sense_meaning(r.sense);
    out << "\n";
  }
  if (!sim.machine().cache_module()) out << "missing: the cache module (start with --cache)\n";
  return false;
}

std::optional<std::vector<uint8_t>> sense(Simulator& sim, std::ostream& out) {
  BmicResult r;
  if (!send(sim, {kSenseCache, 0, 0, 0, {}, kStatusSize}, out, &r, false)) return std::nullopt;
  // The exact length is required because show() and set_buffer() index the status without checks
  // of their own.
  if (r.data.size() != kStatusSize) {
    out << "error: the cache status is " << r.data.size() << " bytes, not " << kStatusSize << "\n";
    return std::nullopt;
  }
  return r.data;
}

void show(const std::vector<uint8_t>& s, std::ostream& out) {
  char line[80];
  // Bit 0 of this word tells whether the cache is enabled. The reason for a disabled cache is
  // printed just when the bit is clear.
  uint32_t status = get32(s, 32);
  out << "enabled " << ((status & 1) ? "yes" : "no") << "\n";
  out << "disable_code " << get16(s, 36) << "\n";
  if (!(status & 1)) out << "disable_reason " << cache_disable_meaning(get16(s, 36)) << "\n";
  snprintf(line, sizeof line, "status 0x%08x\n", status);
  out << line;
  // Byte 8 works in reverse, nonzero meaning not configured. It is the byte in which set_buffer()
  // puts its disable flag.
  out << "configured " << (s[8] ? "no" : "yes") << "\n";
  out << "total_mib " << get16(s, 38) << "\n";
  out << "read_mib " << get16(s, 4) << "\n";
  out << "write_mib " << get16(s, 6) << "\n";
  out << "non_backed_mib " << get16(s, 218) << "\n";
  out << "module_mib " << get16(s, 222) << "\n";
  out << "batteries " << get16(s, 40) << "\n";
  snprintf(line, sizeof line, "battery_status 0x%04x\n", get16(s, 42));
  out << line;
  snprintf(line, sizeof line, "disable_map 0x%016llx\n", static_cast<unsigned long long>(get64(s, kDisableMap)));
  out << line;
  snprintf(line, sizeof line, "failure_map 0x%016llx\n", static_cast<unsigned long long>(get64(s, kFailureMap)));
  out << line;
}

// The set buffer a management tool builds: the sensed settings with the
// extended map at its usual place.
std::vector<uint8_t> set_buffer(const std::vector<uint8_t>& s, uint8_t disable, uint64_t map) {
  // Starting from a copy sends every setting not overwritten below back as it was sensed.
  std::vector<uint8_t> b(s);
  b[8] = disable;
  put16(b, 9, kDisableMap);
  put16(b, 11, kFailureMap);
  put32(b, 16, kStatusSize);
  put16(b, 20, kUnits);
  put32(b, 24, kDisableMap);
  // The low 32 volumes are written twice, at offset 0 and in the extended map, so the two must get
  // the same value. Volume 35 shows up in the extended map alone, as bit 3 of its upper word.
  put32(b, 0, uint32_t(map));
  put32(b, kDisableMap, uint32_t(map));
  put32(b, kDisableMap + 4, uint32_t(map >> 32));
  return b;
}

void cache(Simulator& sim, const SimArgs& a, std::ostream& out) {
  const char* usage =
      "error: usage: cache | cache volume N on|off | cache disable | cache flush [disable] [action N]\n";
  if (a.size() == 1) {
    if (auto s = sense(sim, out)) show(*s, out);
    if (!sim.machine().cache_module()) out << "missing: the cache module (start with --cache)\n";
    return;
  }
  if (a[1] == "volume" || a[1] == "disable") {
    // The largest unit accepted is 63, which keeps the shift below within 64 bits. A unit is
    // parsed when there are exactly four words, so a[3] exists whenever unit is set.
    auto unit = a.size() == 4 ? parse_count(a[2], kUnits - 1) : std::nullopt;
    bool volume = a[1] == "volume" && unit && (a[3] == "on" || a[3] == "off");
    if (!volume && !(a[1] == "disable" && a.size() == 2)) {
      out << usage;
      return;
    }
    // The current status is read first because the set command carries the whole map; the other
    // volumes' bits must go back unchanged.
    auto s = sense(sim, out);
    if (!s) return;
    uint64_t map = get64(*s, kDisableMap);
    if (volume) {
      uint64_t bit = uint64_t(1) << *unit;
      // A set bit means caching is off for that volume. With map 0x1, "volume 3 off" gives 0x9,
      // and "volume 3 on" turns that back into 0x1.
      map = a[3] == "off" ? map | bit : map & ~bit;
    }
    // A volume switch sends a disable flag of 0 whatever byte 8 held when sensed; "cache disable"
    // sends 1 and leaves the map as it was.
    std::vector<uint8_t> b = set_buffer(*s, volume ? 0 : 1, map);
    if (send(sim, {kSetCache, 0, 0, 0, b, 0}, out, nullptr, true)) out << "ok\n";
    return;
  }
  if (a[1] == "flush") {
    uint8_t disable = 0, action = 0;
    size_t i = 2;
    // The index steps over the optional words in their fixed order and must end at the word count.
    // "cache flush disable action 2" moves it from 2 to 3 to 5. Words in another order, or action
    // without its number, leave it short and give the usage message.
    if (i < a.size() && a[i] == "disable") disable = 1, ++i;
    if (i + 1 < a.size() && a[i] == "action") {
      auto n = parse_count(a[i + 1], 0xFF, 0);
      if (!n) {
        out << usage;
        return;
      }
      action = uint8_t(*n);
      i += 2;
    }
    if (i != a.size()) {
      out << usage;
      return;
    }
    std::vector<uint8_t> b(kFlushSize, 0);
    b[0] = disable;
    b[1] = action;
    if (send(sim, {kFlushCache, 0, 0, 0, b, 0}, out, nullptr, true)) out << "flushed\n";
    return;
  }
  out << usage;
}

const SimCommand cache_cmd("cache",
                           "cache | cache volume N on|off | cache disable | cache flush [disable] [action N]: the "
                           "write cache's status, caching of one volume switched, the cache disabled, or flushed "
                           "(and left disabled, or before a system power action)",
                           cache);

}  // namespace

}  // namespace zkhost
