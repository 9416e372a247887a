// Diagnostic controller commands as a test tool sends them: the
// diagnostics option word (`diags`), a block made unreadable (`mark-bad`),
// timed fault injection (`inject-faults`), the storage-management
// pass-through (`csmi`), the sampling snapshot (`sampling`) and the host's
// wellness block (`wellness`). Sent through the big pass-through ioctl of
// the control device.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "management_client.h"
#include "simulator.h"
#include "zk_nrd/zknrd.h"

namespace zkhost {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSetDiags = 0xF4, kSenseDiags = 0xF5, kMarkBad = 0xF9, kInjectFaults = 0xFA;

void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
uint32_t le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

std::string hex32(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "0x%08X", v);
  return s;
}

// Sends a command; prints the firmware's lines, and the outcome when it failed.
bool send(Simulator& sim, const BmicCommand& c, BmicResult* r, std::ostream& out) {
  auto lines = firmware_lines_during(sim, [&] { *r = bmic_command(sim, c); });
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  if (r->rc) {
    out << "error: ioctl rc " << r->rc << "\n";
    return false;
  }
  if (r->command_status) {
    out << "refused: command_status " << r->command_status;
    if (r->sense.size() > 13)
      out << " sense " << unsigned(r->sense[2] & 0x0F) << "/" << unsigned(r->sense[12]) << "/"
          << unsigned(r->sense[13]);
    out << "\n";
    return false;
  }
  return true;
}

bool have_controller(std::ostream& out) {
  if (disk_h_ptr) return true;
  out << "error: no controller\n";
  return false;
}

// "2,3,7": a set of numbers below `limit` as a bit per number.
bool parse_list(const std::string& word, unsigned limit, std::vector<unsigned>* out) {
  size_t at = 0;
  while (at <= word.size()) {
    size_t comma = word.find(',', at);
    std::string item = word.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    auto v = parse_count(item, limit - 1, 0);
    if (!v) return false;
    out->push_back(unsigned(*v));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out->empty();
}

// ---------------------------------------------------------------------------
// diags, mark-bad, inject-faults

void diags(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto value = a.size() == 2 ? parse_count(a[1], 0xFFFFFFFFull, 0) : std::nullopt;
  if (a.size() > 2 || (a.size() == 2 && !value)) {
    out << "error: usage: diags [VALUE]\n";
    return;
  }
  if (!have_controller(out)) return;
  BmicResult r;
  if (value) {
    Bytes b(4);
    put32(b, 0, uint32_t(*value));
    if (send(sim, {kSetDiags, 0, 0, 0, b, 0}, &r, out)) out << "ok\n";
    return;
  }
  if (send(sim, {kSenseDiags, 0, 0, 0, {}, 4}, &r, out)) out << "diags_options " << hex32(le32(r.data, 0)) << "\n";
}

void mark_bad(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto drive = a.size() == 3 ? parse_count(a[1], 255, 0) : std::nullopt;
  auto block = a.size() == 3 ? parse_count(a[2], UINT64_MAX, 0) : std::nullopt;
  if (!drive || !block) {
    out << "error: usage: mark-bad DRIVE BLOCK\n";
    return;
  }
  if (!have_controller(out)) return;
  Bytes b(12, 0);
  b[0] = uint8_t(*drive);
  put32(b, 4, uint32_t(*block));
  put32(b, 8, uint32_t(*block >> 32));
  // CDB byte 2 bit 0: the block's high word counts.
  uint32_t cdb_block = *block >> 32 ? 0x01000000u : 0;
  BmicResult r;
  if (send(sim, {kMarkBad, 0, cdb_block, 0, b, 0}, &r, out)) out << "ok\n";
}

const char* const kInjectUsage =
    "inject-faults FIRST BETWEEN TYPES [drives L] [adapters L] [lockup] [error IOP STATUS KEY ASC ASCQ]";

void inject_faults(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto usage = [&] { out << "error: usage: " << kInjectUsage << "\n"; };
  if (a.size() < 4) return usage();
  auto first = parse_count(a[1], 0xFFFFFFFFull, 0);
  auto between = parse_count(a[2], 0xFFFFFFFFull, 0);
  auto types = parse_count(a[3], 0xFFFFFFFFull, 0);
  if (!first || !between || !types) return usage();
  Bytes b(56, 0);
  put32(b, 0, uint32_t(*first));
  put32(b, 4, uint32_t(*between));
  put32(b, 12, uint32_t(*types));
  for (size_t i = 4; i < a.size(); ++i) {
    std::vector<unsigned> list;
    if (a[i] == "drives" && i + 1 < a.size() && parse_list(a[i + 1], 128, &list)) {
      for (unsigned d : list) b[20 + 2 * (d / 16) + (d % 16) / 8] |= uint8_t(1u << (d % 8));
      ++i;
    } else if (a[i] == "adapters" && i + 1 < a.size() && parse_list(a[i + 1], 32, &list)) {
      uint32_t chips = le32(b, 16);
      for (unsigned n : list) chips |= 1u << n;
      put32(b, 16, chips);
      ++i;
    } else if (a[i] == "lockup") {
      put32(b, 8, le32(b, 8) | 2);
    } else if (a[i] == "error" && i + 5 < a.size()) {
      for (size_t k = 0; k < 5; ++k) {
        auto v = parse_count(a[i + 1 + k], 255, 0);
        if (!v) return usage();
        b[38 + k] = uint8_t(*v);
      }
      // Fixed-format sense, current error.
      b[43] = 0x70;
      i += 5;
    } else {
      return usage();
    }
  }
  if (!have_controller(out)) return;
  BmicResult r;
  if (send(sim, {kInjectFaults, 0, 0, 0, b, 0}, &r, out)) out << "ok\n";
}

const SimCommand diags_cmd("diags", "diags [VALUE]: set the controller's diagnostics option word, or show it", diags);
const SimCommand mark_bad_cmd("mark-bad", "mark-bad DRIVE BLOCK: make one block of a drive unreadable", mark_bad);
const SimCommand inject_faults_cmd(
    "inject-faults",
    "inject-faults FIRST BETWEEN TYPES [drives L] [adapters L] [lockup] [error IOP STATUS KEY ASC ASCQ]: arm the "
    "controller's timed faults (first after FIRST seconds, then every BETWEEN; TYPES the error-type bits; L a "
    "list like 1,2; FIRST 0 stops them)",
    inject_faults);

}  // namespace

}  // namespace zkhost
