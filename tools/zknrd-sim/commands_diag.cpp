// Diagnostic controller commands as a test tool sends them: the
// diagnostics option word (`diags`), a block made unreadable (`mark-bad`),
// timed fault injection (`inject-faults`), the storage-management
// pass-through (`csmi`), the sampling snapshot (`sampling`) and the host's
// wellness block (`wellness`). Sent through the big pass-through ioctl of
// the control device.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "code_names.h"
#include "drive_names.h"
#include "bmic/sampling_layout.h"
#include "management_client.h"
#include "hex_text.h"
#include "simulator.h"
#include "zk_nrd/zknrd.h"

namespace zkhost {

namespace {

using Bytes = std::vector<uint8_t>;

// kCsmi is sent inside the CDB that csmi() builds by hand. The other opcodes, here and on the next
// line, go out as the first field of a BmicCommand through send().
constexpr uint8_t kCsmi = 0x68, kOrlinInit = 0x1A, kWellness = 0xA5;
constexpr uint8_t kSetDiags = 0xF4, kSenseDiags = 0xF5, kMarkBad = 0xF9, kInjectFaults = 0xFA;

// Low byte first: 0x1234 is stored as 34 12. Nothing is resized here, so the buffer must already
// reach at + 2; bits above the low 16 are dropped.
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
// Reads back what put16() stores. The result is unsigned, which lets le32() shift the upper half
// by 16 without running into a sign bit.
uint32_t le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
// The upper word is widened before the shift, because shifting a 32-bit value by 32 is undefined
// in C++.
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

// Reads a fixed-width text field, stopping early at the end of the buffer. Unprintable bytes, NUL
// included, become '.', and only trailing spaces are trimmed: "AB" padded with two spaces gives
// "AB", but padded with two NULs it gives "AB..".
std::string text(const Bytes& b, size_t at, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && at + i < b.size(); ++i) s += b[at + i] >= 0x20 && b[at + i] < 0x7F ? char(b[at + i]) : '.';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The length is cut to what the buffer holds. The test on `at` comes first because b.size() - at
// would wrap round to a huge number for an offset past the end.
std::string hex_bytes(const Bytes& b, size_t at, size_t n) {
  return at < b.size() ? hex_text(b.data() + at, std::min(n, b.size() - at)) : std::string();
}

std::string hex32(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "0x%08X", v);
  return s;
}

// Sends a command; prints the firmware's lines, and the outcome when it failed.
bool send(Simulator& sim, const BmicCommand& c, BmicResult* r, std::ostream& out) {
  // *r is filled in whether or not the command succeeds. The firmware's lines are collected around
  // the call and printed before the outcome, so a refusal appears after whatever the firmware said
  // about it.
  auto lines = firmware_lines_during(sim, [&] { *r = bmic_command(sim, c); });
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  // A nonzero rc is reported as the driver's refusal and the command status is not looked at. Only
  // a command that passes both this test and ok() returns true, so callers read r->data after a
  // true result only.
  if (r->rc) {
    out << "error: " << driver_refusal(r->rc) << "\n";
    return false;
  }
  if (!r->ok()) {
    out << "refused: command_status " << command_status_text(r->command_status);
    if (r->sense.size() > 13)
      out << " sense " << unsigned(r->sense[2] & 0x0F) << "/" << unsigned(r->sense[12]) << "/"
          << unsigned(r->sense[13]);
    out << sense_meaning(r->sense);
    out << "\n";
    return false;
  }
  return true;
}

// The commands call this after checking their arguments, so a usage error is reported even when
// there is no controller.
bool have_controller(std::ostream& out) {
  if (disk_h_ptr) return true;
  out << "error: no controller\n";
  return false;
}

// "2,3,7": a set of numbers below `limit` as a bit per number.
bool parse_list(const std::string& word, unsigned limit, std::vector<unsigned>* out) {
  // Appends the numbers to the vector in the order given, duplicates included; the caller turns
  // them into bits with OR, so a repeated number changes nothing. On failure the vector may
  // already hold the numbers before the bad item.
  size_t at = 0;
  // The `<=` matters for a trailing comma: in "2," the second pass starts at the end of the word
  // and hands an empty item to parse_count() instead of silently ending the list.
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
  // Stays empty both when VALUE is left out and when it does not parse. The next test tells the
  // two apart by the argument count, so a bad VALUE is an error and does not turn into a read.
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
  if (!known_drive(sim, unsigned(*drive), out)) return;
  Bytes b(12, 0);
  b[0] = uint8_t(*drive);
  // The 64-bit block number is split into two little-endian words. Block 0x100000002 puts 2 at
  // offset 4 and 1 at offset 8, and because its high word is nonzero the flag 0x01000000 goes into
  // the command's block field too. A block below 2^32 leaves both the high word and the flag zero.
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
  // Returns nothing, so `return usage();` prints the message and leaves the command in one step,
  // before anything has been sent.
  auto usage = [&] { out << "error: usage: " << kInjectUsage << "\n"; };
  if (a.size() < 4) return usage();
  auto first = parse_count(a[1], 0xFFFFFFFFull, 0);
  auto between = parse_count(a[2], 0xFFFFFFFFull, 0);
  auto types = parse_count(a[3], 0xFFFFFFFFull, 0);
  if (!first || !between || !types) return usage();
  // The options fill in this 56-byte block at fixed offsets: the three numbers at 0, 4 and 12,
  // flags at 8, the adapter mask at 16, the drive bits from 20 and the error bytes from 38. What
  // no option sets stays zero.
  Bytes b(56, 0);
  put32(b, 0, uint32_t(*first));
  put32(b, 4, uint32_t(*between));
  put32(b, 12, uint32_t(*types));
  for (size_t i = 4; i < a.size(); ++i) {
    // A fresh list for each option word. The bits themselves gather in the block, so giving
    // `drives` or `adapters` twice adds the two lists together.
    std::vector<unsigned> list;
    if (a[i] == "drives" && i + 1 < a.size() && parse_list(a[i + 1], 128, &list)) {
      // Drives are bits in eight 16-bit words, low byte first. Drive 35 is in word 2, low byte,
      // bit 3, which is b[24] |= 0x08. The limit of 128 passed to parse_list() keeps the last
      // drive, 127, at b[35], below the error bytes at 38.
      for (unsigned d : list) b[20 + 2 * (d / 16) + (d % 16) / 8] |= uint8_t(1u << (d % 8));
      // Steps over the option's own argument; the loop's ++i then moves on to the next option
      // word.
      ++i;
    } else if (a[i] == "adapters" && i + 1 < a.size() && parse_list(a[i + 1], 32, &list)) {
      uint32_t chips = le32(b, 16);
      for (unsigned n : list) chips |= 1u << n;
      put32(b, 16, chips);
      ++i;
    } else if (a[i] == "lockup") {
      // ORed in, so other bits of the flags word are kept.
      put32(b, 8, le32(b, 8) | 2);
    } else if (a[i] == "error" && i + 5 < a.size()) {
      // IOP, STATUS, KEY, ASC and ASCQ land in bytes 38 to 42 in the order typed. One value that
      // does not parse abandons the whole command.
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

// ---------------------------------------------------------------------------
// csmi

constexpr size_t kCsmiHeader = 28, kCsmiPhyInfo = 2080, kCsmiLinkErrors = 48, kCsmiSataSignature = 52;

void csmi(Simulator& sim, const SimArgs& a, std::ostream& out) {
  auto usage = [&] { out << "error: usage: csmi phys | links PHY | sata PHY | code CODE\n"; };
  // Neither variable has a starting value: each branch below must set both or return.
  uint32_t code;
  size_t size;
  unsigned phy = 0;
  if (a.size() == 2 && a[1] == "phys") {
    code = 0xCC770014;
    size = kCsmiPhyInfo;
  } else if (a.size() == 3 && (a[1] == "links" || a[1] == "sata")) {
    auto v = parse_count(a[2], 255, 0);
    if (!v) return usage();
    phy = unsigned(*v);
    code = a[1] == "links" ? 0xCC770016 : 0xCC770020;
    size = a[1] == "links" ? kCsmiLinkErrors : kCsmiSataSignature;
  } else if (a.size() == 3 && a[1] == "code") {
    auto v = parse_count(a[2], 0xFFFFFFFFull, 0);
    if (!v) return usage();
    code = uint32_t(*v);
    // A free control code gets the largest of the buffer sizes used here. Its reply is not decoded
    // beyond the return code, since none of the branches at the end match "code".
    size = kCsmiPhyInfo;
  } else {
    return usage();
  }
  if (!have_controller(out)) return;
  Bytes b(size, 0);
  // The request opens with a 28-byte header: its own length, an eight-character signature without
  // a closing NUL, the control code at 16, the return code at 20 (read from the reply) and at 24
  // the length of what follows. For `phys` that last value is 2080 - 28 = 2052.
  put32(b, 0, 28);
  memcpy(b.data() + 4, "CSMISAS ", 8);
  put32(b, 16, code);
  put32(b, 24, uint32_t(size - kCsmiHeader));
  // First byte after the header. It stays 0 for `phys` and `code`, which take no phy.
  b[28] = uint8_t(phy);
  PassthruCommand p;
  // The control code and the size go into the CDB high byte first, unlike the little-endian
  // header: code 0xCC770014 becomes CC 77 00 14 and size 2080 becomes 08 20.
  p.cdb = {0x27, 0, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code), kCsmi,
           uint8_t(size >> 8), uint8_t(size), 0};
  p.out = b;
  p.in = size;
  // The same exchange sends the request and brings back a reply of equal size, so both `out` and
  // `in` are set.
  p.both = true;
  BmicResult r;
  // send() takes only a BmicCommand, so its steps are repeated here for a complete CDB: firmware
  // lines first, then the driver's refusal, then the command status.
  auto lines = firmware_lines_during(sim, [&] { r = passthru_command(sim, p); });
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  if (r.rc) {
    out << "error: " << driver_refusal(r.rc) << "\n";
    return;
  }
  if (!r.ok()) {
    out << "refused: command_status " << command_status_text(r.command_status) << sense_meaning(r.sense) << "\n";
    return;
  }
  const Bytes& d = r.data;
  out << "return_code " << le32(d, 20) << "\n";
  if (a[1] == "phys") {
    unsigned n = d[28];
    out << "phys " << n << "\n";
    // The count comes from the reply, so it is capped at 32 as well: 32 + 32 * 64 = 2080 is
    // exactly the size requested, and a 33rd entry would lie past it.
    for (unsigned i = 0; i < n && i < 32; ++i) {
      // Entries of 64 bytes start at offset 32, so phy entry 1 is at 96. The attached device's
      // fields repeat the phy's own layout 36 bytes further on: type 0 and 36, target 3 and 39,
      // address 12 and 48, phy number 20 and 56.
      size_t e = 32 + 64 * i;
      char line[200];
      snprintf(line, sizeof line,
               "phy %u type 0x%02x initiator 0x%02x target 0x%02x sas_address %s port %u min_rate 0x%02x "
               "max_rate 0x%02x attached_type 0x%02x attached_target 0x%02x attached_phy %u",
               d[e + 20], d[e], d[e + 2], d[e + 3], hex_bytes(d, e + 12, 8).c_str(), d[e + 28], d[e + 30],
               d[e + 31], d[e + 36], d[e + 39], d[e + 56]);
      out << line << " attached_address " << hex_bytes(d, e + 48, 8) << "\n";
    }
  } else if (a[1] == "links") {
    // Four 32-bit counters from offset 32 to 47, which fill the 48 bytes requested.
    out << "phy " << unsigned(d[28]) << "\ninvalid_dwords " << le32(d, 32) << "\ndisparity_errors " << le32(d, 36)
        << "\nloss_of_dword_sync " << le32(d, 40) << "\nphy_reset_problems " << le32(d, 44) << "\n";
  } else if (a[1] == "sata") {
    // The 20 signature bytes end at offset 52, the size requested for this code.
    out << "phy " << unsigned(d[28]) << "\nsignature " << hex_bytes(d, 32, 20) << "\n";
  }
}

// ---------------------------------------------------------------------------
// sampling

// Items of the black box whose data are numbers (printed in hex); the
// others are text.
bool numeric_item(unsigned table, unsigned item) {
  // Items of other tables are shown in hex without a lookup; only table 5 mixes numbers with text.
  if (table != 5) return true;
  static const unsigned kNumbers[] = {0x05, 0x09, 0x0a, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14,
                                      0x16, 0x18, 0x19, 0x1a, 0x1b, 0x1d, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24,
                                      0x6b, 0x6c, 0x70};
  return std::find(std::begin(kNumbers), std::end(kNumbers), item) != std::end(kNumbers);
}

// Text with NUL as '|' and other unprintable bytes escaped.
std::string record_text(const Bytes& b, size_t at, size_t n) {
  // Escaping keeps a record on one output line even when its text holds line breaks. A byte 0x07,
  // for instance, is shown as \x07.
  std::string s;
  char h[8];
  for (size_t i = 0; i < n && at + i < b.size(); ++i) {
    uint8_t c = b[at + i];
    if (c == 0)
      s += '|';
    else if (c == '\n')
      s += "\\n";
    else if (c == '\r')
      s += "\\r";
    else if (c >= 0x20 && c < 0x7F)
      s += char(c);
    else {
      snprintf(h, sizeof h, "\\x%02X", c);
      s += h;
    }
  }
  return s;
}

// The black-box section: its length, then one line per record.
void print_black_box(const Bytes& d, size_t at, std::ostream& out) {
  uint32_t length = le32(d, at);
  out << "blackbox length " << length << "\n";
  // The length counts its own four bytes. Raising it to at least 4 puts `end` no lower than the
  // first record, so a length of 0 or 4 prints no records; the other bound stops the walk at the
  // end of a reply cut short by LEN.
  size_t end = std::min(d.size(), at + std::max<size_t>(length, 4));
  size_t r = at + 4;
  char line[64];
  while (r < end) {
    unsigned type = d[r];
    if (type == 0xC4 || type == 0xCC) {
      // This kind of record has no length field: it is 96 bytes, eight of header and 88 of label.
      // One that does not fit whole is not printed.
      if (r + 96 > end) break;
      snprintf(line, sizeof line, "desc %02X %02X %02X %02X %02X %02X %02X slot %u ", d[r], d[r + 1], d[r + 2],
               d[r + 3], d[r + 4], d[r + 5], d[r + 6], d[r + 7]);
      std::string label;
      // The label ends at its first NUL, or after 88 characters when it has none.
      for (size_t i = 8; i < 96 && d[r + i]; ++i) label += char(d[r + i]);
      out << line << label << "\n";
      r += 96;
      continue;
    }
    // Other records have a ten-byte header with the data length at offset 8. Without this check
    // the length itself could be read from past the end.
    if (r + 10 > end) break;
    unsigned n = le16(d, r + 8);
    snprintf(line, sizeof line, "rec %02X %02X %02X part %u len %u ", type, d[r + 1], d[r + 2], d[r + 4], n);
    // The data is cut at `end`, so the last record of a shortened reply still shows the part that
    // arrived, while `len` shows the full length it claims.
    out << line
        << (numeric_item(d[r + 1], d[r + 2]) ? hex_bytes(d, r + 10, std::min<size_t>(n, end - r - 10))
                                              : record_text(d, r + 10, std::min<size_t>(n, end - r - 10)))
        << "\n";
    // Advances by the claimed length, not the printed one. A cut record therefore moves r past
    // `end` and stops the loop, and even a record without data moves it on by ten bytes.
    r += 10 + n;
  }
}

void sampling_cmd_run(Simulator& sim, const SimArgs& a, std::ostream& out) {
  namespace s = sampling;
  // Left empty for a wrong argument count as well as for a bad number, so the one test below
  // covers both.
  auto mask = a.size() >= 2 && a.size() <= 3 ? parse_count(a[1], 0xFFFFFFFFull, 0) : std::nullopt;
  auto len = a.size() == 3 ? parse_count(a[2], 0xFFFF, 0) : std::optional<uint64_t>(s::kMaxReply);
  if (!mask || !len) {
    out << "error: usage: sampling MASK [LEN]\n";
    return;
  }
  if (!have_controller(out)) return;
  BmicResult r;
  if (!send(sim, {kOrlinInit, 0, uint32_t(*mask), 0, {}, size_t(*len)}, &r, out)) return;
  // With LEN 0 the command asked for no data, so there is no snapshot to decode.
  if (*len == 0) {
    out << "ok\n";
    return;
  }
  const Bytes& d = r.data;
  if (d.size() < 8) return;
  out << "version " << le32(d, 0) << "\nmask " << hex32(le32(d, 4)) << "\n";
  size_t at = 8;
  const char* const names[] = {"controller", "logical_drives", "enclosures", "physical_drives"};
  // The sections follow one another in this fixed order from offset 8, after the version and the
  // mask.
  for (int section = 0; section < 4 && at + 4 <= d.size(); ++section) {
    // The length includes these four bytes, so adding it to `at` reaches the next section, and a
    // section of length 4 has no body.
    uint32_t length = le32(d, at);
    out << names[section] << " length " << length << "\n";
    if (length < 4 || at + length > d.size()) break;
    size_t body = at + 4;
    if (section == 0 && length >= 4 + s::kControllerSize) {
      out << "  pci " << unsigned(d[body + s::ctl::kPciSlot]) << " " << unsigned(d[body + s::ctl::kPciBus]) << ":"
          << unsigned(d[body + s::ctl::kPciDevice]) << "." << unsigned(d[body + s::ctl::kPciFunction])
          << " subsystem " << hex32(le32(d, body + s::ctl::kSubsystemId)) << "\n";
      out << "  product " << text(d, body + s::ctl::kProductId, 16) << "\n  firmware "
          << text(d, body + s::ctl::kFirmware, 4) << "\n  temperature " << unsigned(d[body + s::ctl::kTemperature])
          << "\n";
    } else if (section > 0 && length >= 8) {
      unsigned count = le16(d, body), size = le16(d, body + 2);
      out << "  count " << count << " record " << size << "\n";
      // A record is printed only if it lies wholly inside the section, whatever the count says. In
      // a section at 8 of length 72 with records of 32 bytes, they start at 16 and 48 and the
      // second ends at 80, exactly the section's end. A record size of 0 stops the loop at once.
      for (unsigned i = 0; i < count && size && body + 4 + (i + 1) * size <= at + length; ++i) {
        size_t rec = body + 4 + i * size;
        if (section == 1) {
          out << "  unit " << le16(d, rec) << " ft " << unsigned(d[rec + s::unit::kFaultTolerance]) << " blocks "
              << le64(d, rec + s::unit::kBlocks) << " block_size " << le32(d, rec + s::unit::kBlockSize) << "\n";
        } else if (section == 2) {
          out << "  box " << le16(d, rec) << " flags " << le16(d, rec + 2) << " model "
              << text(d, rec + s::box::kModel, 16) << "\n";
        } else {
          char st[16];
          snprintf(st, sizeof st, "0x%04x", le16(d, rec + s::drive::kState));
          out << "  drive " << le16(d, rec) << " state " << st << " vendor " << text(d, rec + s::drive::kVendor, 8)
              << " model " << text(d, rec + s::drive::kModel, 16) << " serial "
              << text(d, rec + s::drive::kSerial, 40) << " firmware " << text(d, rec + s::drive::kFirmware, 4)
              << " blocks " << le64(d, rec + s::drive::kTotalBlocks) << "\n";
        }
      }
    }
    at += length;
  }
  if (at + 4 <= d.size()) print_black_box(d, at, out);
}

// ---------------------------------------------------------------------------
// wellness

uint8_t to_bcd(unsigned v) { return uint8_t((v / 10) << 4 | (v % 10)); }

void wellness(Simulator& sim, const SimArgs& a, std::ostream& out) {
  namespace s = sampling;
  auto usage = [&] {
    out << "error: usage: wellness [slot N] [serial TEXT] [time Y-M-D H:M:S] [post FILE] [dw]\n";
  };
  // Zero-filled, so the parts of the block that no option writes are sent as zeros.
  Bytes b(s::kWellnessSize, 0);
  memcpy(b.data(), "<HW>", 4);
  size_t at = 4;
  // Appends one record at `at`: two tag letters, a 16-bit little-endian data length, then the data
  // without padding. Serial "ABC" as the first record gives S N 03 00 A B C and moves `at` from 4
  // to 11. Repeating an option appends another record.
  auto record = [&](const char* tag, const Bytes& data) {
    b[at] = uint8_t(tag[0]);
    b[at + 1] = uint8_t(tag[1]);
    put16(b, at + 2, uint32_t(data.size()));
    if (!data.empty()) memcpy(b.data() + at + 4, data.data(), data.size());
    at += 4 + data.size();
  };
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "slot" && i + 1 < a.size()) {
      auto v = parse_count(a[++i], 255, 0);
      if (!v) return usage();
      record("PS", {uint8_t(*v)});
    } else if (a[i] == "serial" && i + 1 < a.size()) {
      const std::string& t = a[++i];
      // A serial longer than 16 characters is cut, not refused.
      record("SN", Bytes(t.begin(), t.begin() + std::min<size_t>(t.size(), 16)));
    } else if (a[i] == "time" && i + 2 < a.size()) {
      unsigned y, mo, d, h, mi, se;
      char tail;
      // The extra %c catches trailing characters: "12:30:05" converts three fields, "12:30:05x"
      // converts four and is refused. The limits only keep each value within two BCD digits (four
      // for the year); they do not check the calendar, so month 13 passes.
      if (sscanf(a[i + 1].c_str(), "%u-%u-%u%c", &y, &mo, &d, &tail) != 3 ||
          sscanf(a[i + 2].c_str(), "%u:%u:%u%c", &h, &mi, &se, &tail) != 3 || y > 9999 || mo > 99 || d > 99 ||
          h > 99 || mi > 99 || se > 99)
        return usage();
      // Each byte holds two decimal digits, tens in the upper half: 59 becomes 0x59. The year
      // takes two bytes, so 1987 becomes 0x19 0x87, and a zero byte fills the record to eight.
      record("TD", {to_bcd(y / 100), to_bcd(y % 100), to_bcd(mo), to_bcd(d), to_bcd(h), to_bcd(mi), to_bcd(se), 0});
      i += 2;
    } else if (a[i] == "post" && i + 1 < a.size()) {
      std::ifstream f(a[++i], std::ios::binary);
      if (!f) {
        out << "error: cannot read " << a[i] << "\n";
        return;
      }
      Bytes log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // A longer file is cut one byte short of the end of the block, which leaves the last byte
      // zero and so the text NUL-terminated. The log has its own fixed place and does not move
      // `at`.
      size_t n = std::min<size_t>(log.size(), s::kWellnessSize - s::kPostLog - 1);
      memcpy(b.data() + s::kPostLog, log.data(), n);
    } else if (a[i] == "dw") {
      record("DW", {});
    } else {
      return usage();
    }
    // Tested after each option, so that the end mark written after the loop still fits in the
    // record area. The record that went too far is already in the local block, but the block is
    // dropped here and never sent.
    if (at > s::kRecordsEnd - 8) return usage();
  }
  // Two 0x5A bytes close the list directly after the last record, or after the opening tag when no
  // option added one.
  b[at] = 0x5A;
  b[at + 1] = 0x5A;
  if (!have_controller(out)) return;
  BmicResult r;
  if (send(sim, {kWellness, 0, 0, 0, b, 0}, &r, out)) out << "ok\n";
}

const SimCommand csmi_cmd("csmi",
                          "csmi phys | links PHY | sata PHY | code CODE: the controller's storage-management "
                          "pass-through: its phys, a phy's link errors, the SATA signature on a phy, or any control "
                          "code; decoded",
                          csmi);
const SimCommand sampling_cmd("sampling",
                              "sampling MASK [LEN]: set up periodic sampling with the section MASK and read the "
                              "snapshot (LEN bytes, 12436 when left out; 0 only sets up); decoded",
                              sampling_cmd_run);
const SimCommand wellness_cmd("wellness",
                              "wellness [slot N] [serial TEXT] [time Y-M-D H:M:S] [post FILE] [dw]: send the host's "
                              "wellness block (PCI slot, server serial, time of day, the option ROM's messages from "
                              "FILE, dw: only the non-volatile memory)",
                              wellness);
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
