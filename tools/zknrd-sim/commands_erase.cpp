// Simulator commands for erasing, as a storage tool uses them: start an
// overwrite (or a SAS drive's sanitize) of a drive or a volume, stop or
// clear one, and read every erase's state back decoded; and how a SAS
// disk model answers SANITIZE.
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "drive_names.h"
#include "code_names.h"
#include "management_client.h"
#include "sas/sas_target.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Turns the words of an `erase` command into one 16-bit word for a drive or a volume, and decodes
// the same kind of word when the states are read back. erase() does the parsing: with no further
// words it calls sense(), which prints each non-zero word through show(); otherwise it builds the
// word and gives it to send_erase(). Every argument is checked before anything is sent.
// sanitize_model() stands apart: it changes the setting of a SAS disk model and starts no erase
// itself.
constexpr uint8_t kErase = 0xE4, kSenseErase = 0xE5;
// The two tables fill the buffer exactly: 28 + 32 drives * 2 bytes = 92, where the volume words
// begin, and 92 + 64 volumes * 2 bytes = 220. A change of kDrives or kUnits has to move these
// numbers too.
constexpr size_t kBufferBytes = 220, kPhysicalAt = 28, kLogicalAt = 92;
constexpr unsigned kDrives = 32, kUnits = 64;
// In a word that is sent, the low three bits hold the operation; in a word read back they hold the
// state, which show() decodes.
constexpr uint16_t kStart = 1, kStop = 2, kSanitize = 0x80, kFinally = 0x8000;

// Stores the low 16 bits of v, low byte first, and drops the rest; put32 relies on that for its
// first half. The caller must leave two bytes at `at`, since operator[] checks nothing.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}
uint32_t get16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

// Sends ERASE with one word for the drive or the unit; prints the
// firmware's lines meanwhile and the outcome.
void send_erase(Simulator& sim, bool drive, unsigned index, uint16_t word, std::ostream& out) {
  // Starts from zeroes so that the words of all other drives and volumes stay 0.
  std::vector<uint8_t> b(kBufferBytes, 0);
  put32(b, 0, kPhysicalAt);
  put32(b, 4, kLogicalAt);
  // The number is sent one higher, and the field of the other kind is 0, so drive 0 (sent as 1, 0)
  // differs from volume 0 (sent as 0, 1).
  put16(b, 8, drive ? index + 1 : 0);
  put16(b, 10, drive ? 0 : index + 1);
  put32(b, 12, kBufferBytes);
  put16(b, 16, kPhysicalAt);
  // Drive 3 has its word at 28 + 6 = 34, volume 3 at 92 + 6 = 98.
  put16(b, (drive ? kPhysicalAt : kLogicalAt) + 2 * index, word);
  BmicResult r;
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, {kErase, 0, 0, 0, b, 0}); });
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  // The driver's refusal is tested first; the command status is reported only when the driver gave
  // none.
  if (r.rc)
    out << "error: " << driver_refusal(r.rc) << "\n";
  else if (!r.ok())
    out << "refused: command_status " << command_status_text(r.command_status) << sense_meaning(r.sense) << "\n";
  else
    out << "ok\n";
}

// The mask keeps the index within the eight names, whatever the caller passes.
const char* state_name(unsigned s) {
  static const char* names[] = {"none", "queued", "running", "complete", "failed", "aborted", "state-6", "state-7"};
  return names[s & 7];
}

// Bits 8-14 are a reason for a failed or aborted erase and a percentage in the other states. So
// 0x3202 prints as running, pattern 0, pass 0, percent 50, while 0x1204 prints as failed with
// reason 0x12.
void show(const char* who, uint16_t w, bool drive, std::ostream& out) {
  unsigned state = w & 7;
  char line[160];
  int n = snprintf(line, sizeof line, "%s 0x%04x %s", who, w, state_name(state));
  if (state == 4 || state == 5) {
    n += snprintf(line + n, sizeof line - size_t(n), " reason 0x%02x", (w >> 8) & 0x7F);
  } else {
    // Bit 7 is read as the sanitize mark only for a drive whose state is below 3; otherwise it
    // counts as the top bit of the pattern number. Bits 3-4 likewise hold either the kind of
    // sanitize or the pass.
    if (drive && (w & kSanitize) && state <= 2)
      n += snprintf(line + n, sizeof line - size_t(n), " sanitize %s", (w >> 3) & 3 ? "block" : "crypto");
    else
      n += snprintf(line + n, sizeof line - size_t(n), " pattern %u pass %u", (w >> 5) & 7, (w >> 3) & 3);
    n += snprintf(line + n, sizeof line - size_t(n), " percent %u", (w >> 8) & 0x7F);
  }
  // Bit 15 is one flag with two readings: fail the drive afterwards, or delete the volume.
  if (w & kFinally) snprintf(line + n, sizeof line - size_t(n), drive ? " fail-after" : " delete-after");
  out << line << "\n";
}

void sense(Simulator& sim, std::ostream& out) {
  BmicResult r;
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, {kSenseErase, 0, 0, 0, {}, kBufferBytes}); });
  // The length test must come before the loops, whose last read is the two bytes at 218. The
  // firmware's lines are printed only on this path.
  if (!r.ok() || r.data.size() < kBufferBytes) {
    for (const std::string& l : lines) out << "firmware: " << l << "\n";
    out << "refused: command_status " << command_status_text(r.command_status) << sense_meaning(r.sense) << "\n";
    return;
  }
  bool any = false;
  char who[8];
  for (unsigned d = 0; d < kDrives; ++d) {
    uint16_t w = uint16_t(get16(r.data, kPhysicalAt + 2 * d));
    // A zero word means there is nothing to report for this drive, so it gets no line.
    if (!w) continue;
    snprintf(who, sizeof who, "D%03u", d);
    show(who, w, true, out);
    any = true;
  }
  for (unsigned u = 0; u < kUnits; ++u) {
    uint16_t w = uint16_t(get16(r.data, kLogicalAt + 2 * u));
    if (!w) continue;
    snprintf(who, sizeof who, "U%02u", u);
    show(who, w, false, out);
    any = true;
  }
  if (!any) out << "no erase\n";
}

void erase(Simulator& sim, const SimArgs& a, std::ostream& out) {
  const char* usage =
      "error: usage: erase drive D [pattern P] [sanitize block|crypto] [fail] | erase volume N [pattern P] [delete] "
      "| erase abort drive D|volume N | erase\n";
  if (a.size() == 1) {
    sense(sim, out);
    return;
  }
  // An abort needs only a number in range; known_drive is asked for a start alone.
  if (a.size() == 4 && a[1] == "abort" && (a[2] == "drive" || a[2] == "volume")) {
    bool drive = a[2] == "drive";
    auto n = parse_count(a[3], drive ? kDrives - 1 : kUnits - 1);
    if (!n) {
      out << usage;
      return;
    }
    send_erase(sim, drive, unsigned(*n), kStop, out);
    return;
  }
  if (a.size() < 3 || (a[1] != "drive" && a[1] != "volume")) {
    out << usage;
    return;
  }
  const bool drive = a[1] == "drive";
  auto n = parse_count(a[2], drive ? kDrives - 1 : kUnits - 1);
  if (!n) {
    out << usage;
    return;
  }
  if (drive && !known_drive(sim, unsigned(*n), out)) return;
  uint16_t word = kStart;
  // The options may come in any order, as each one only adds bits to the word. Those that take a
  // value step i past it.
  for (size_t i = 3; i < a.size(); ++i) {
    if (a[i] == "pattern" && i + 1 < a.size()) {
      auto p = parse_count(a[++i], 7);
      if (!p) {
        out << usage;
        return;
      }
      // `erase volume 5 pattern 3 delete` gives 1 | 0x60 | 0x8000 = 0x8061.
      word = uint16_t(word | *p << 5);
    } else if (drive && a[i] == "sanitize" && i + 1 < a.size() && (a[i + 1] == "block" || a[i + 1] == "crypto")) {
      // `sanitize block` makes the word 0x89 and `sanitize crypto` 0x81; show() tells them apart
      // by the same bits 3-4.
      word = uint16_t(word | kSanitize | (a[++i] == "block" ? 1 << 3 : 0));
    } else if ((drive && a[i] == "fail") || (!drive && a[i] == "delete")) {
      word = uint16_t(word | kFinally);
    } else {
      out << usage;
      return;
    }
  }
  send_erase(sim, drive, unsigned(*n), word, out);
}

// How the SAS disk in a bay answers SANITIZE.
void sanitize_model(Simulator& sim, const SimArgs& a, std::ostream& out) {
  // The size test guards a[3]; with any other count the default stands in, and the next check
  // rejects a wrong count.
  auto seconds = a.size() == 4 ? parse_real(a[3], 0, 86400) : std::optional<double>(20);
  if (a.size() < 3 || a.size() > 4 || (a[2] != "good" && a[2] != "check") || !seconds) {
    out << "error: usage: sanitize DRIVE good|check [SECONDS]: the SAS disk's answer to an immediate SANITIZE "
           "(GOOD or CHECK CONDITION sanitize in progress) and how long it runs (default 20)\n";
    return;
  }
  auto bay = present_drive_place(sim, a[1], out);
  if (!bay) return;
  auto target = sim.machine().sas_target(*bay);
  // The cast gives null for another kind of target and for a null pointer, so both end in the same
  // message.
  auto* disk = dynamic_cast<zksim::SasDisk*>(target.get());
  if (!disk) {
    out << "error: drive " << a[1] << " is no SAS disk\n";
    return;
  }
  // Reads the whole setting and changes two fields, so that whatever else it holds is kept.
  zksim::SasDisk::SanitizeSetting s = disk->sanitize_setting();
  s.check_at_start = a[2] == "check";
  // The upper bound of 86400 seconds gives 8.64e13 ns, well within 64 bits.
  s.duration_ns = int64_t(*seconds * 1e9);
  disk->set_sanitize(s);
  out << "ok\n";
}

const SimCommand erase_cmd("erase",
                           "erase drive D [pattern P] [sanitize block|crypto] [fail] | erase volume N [pattern P] "
                           "[delete] | erase abort drive D|volume N | erase: overwrite a drive or a volume (P 2 or 3: "
                           "two or three passes; else one of zeros), or sanitize a SAS drive; fail the drive or delete "
                           "the volume afterwards; stop or clear an erase; or show every erase's state",
                           erase);
const SimCommand sanitize_cmd("sanitize",
                              "sanitize DRIVE good|check [SECONDS]: how the SAS disk answers an immediate "
                              "SANITIZE and how long the sanitize runs",
                              sanitize_model);

}  // namespace

}  // namespace zkhost
