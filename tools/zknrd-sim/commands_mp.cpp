// Simulator commands for the drives' monitor-and-performance data, as a
// management tool reaches them through the controller commands (0xA0,
// 0xA4, 0xA6, 0x62, 0x72), and a look at the block the controller stores
// on a drive's medium; with the drive-model settings the data come from
// (a SAS disk's grown defects and spin-up time).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "code_names.h"
#include "machine/machine.h"
#include "drive_names.h"
#include "management_client.h"
#include "media/medium.h"
#include "sas/sas_target.h"
#include "sata/sata_drive.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Reads and changes the drives' monitor-and-performance data by two routes. Most `mp` forms build
// a command with mp_command, pass it through send, which prints any refusal, and then decode a
// reply first resized to its fixed length. The raw and corrupt forms go round the controller and
// work on the drive's medium through stored_block. Byte order differs between the two: the numbers
// in the controller's records are mostly little-endian and read with le, those in the stored block
// big-endian and read with be. The spinup and defects commands set values on the SAS disk model
// directly.
constexpr uint8_t kMonPerf = 0xA0, kParamCtl = 0xA4, kErrLog = 0xA6, kSetDelay = 0x62, kMpStatus = 0x72;
constexpr size_t kRecord = 256, kControl = 128, kErrLogBytes = 1292, kPhrase = 80;
// The first two count 512-byte blocks: the reserved area is the last 65536 of the medium, and the
// stored block starts 25088 into it. On a medium of 1,000,000 blocks that is block 959,552. The
// 24064 bytes fill 47 blocks.
constexpr uint64_t kReserved = 65536, kBlockOffset = 25088, kBlockBytes = 24064;
// These offsets depend on each other. Sixteen entries of 1456 bytes from byte 20 end at 23316,
// where the second checksum sits. The first checksum covers bytes 4 to 23315, the second the 704
// bytes from 23320. The last 40 bytes, from 24024, are under neither.
constexpr size_t kEntry = 20, kEntryBytes = 1456, kCrc1Bytes = 23312, kCrc2At = 23316, kTail = 23320, kTailBytes = 704;
const char kAccessPhrase[] = "Monitor and performance data will be cleared; this cannot be undone.";

// Host record fields: offset, size, name; a size of 20 or more is a text.
struct Field {
  // Both in bytes. print_record indexes the record without a bounds check, so at + size must stay
  // within kRecord.
  size_t at, size;
  const char* name;
};
// Printed in this order. Bytes 134-135, 190-197 and those from 216 on belong to no field and are
// not shown.
const Field kFields[] = {
    {0, 20, "serial_number"},       {20, 8, "fw_version"},          {28, 40, "model"},
    {68, 4, "service_minutes"},     {72, 8, "sectors_read"},        {80, 4, "rd_errs_hard"},
    {84, 4, "rd_errs_retry_rec"},   {88, 8, "rd_errs_ecc_rec"},     {96, 8, "sectors_written"},
    {104, 4, "wr_errs_hard"},       {108, 4, "wr_errs_rec"},        {112, 8, "reserved_112"},
    {120, 8, "reserved_120"},       {128, 4, "spin_up_cycles"},     {132, 2, "spin_up_time"},
    {136, 6, "reserved_136"},       {142, 4, "parameter_12"},       {146, 4, "reallocated_sects"},
    {150, 2, "reserved_150"},       {152, 2, "timeouts"},           {154, 2, "rebuilds"},
    {156, 2, "parameter_30"},       {158, 2, "rebuild_read_errs"},  {160, 2, "rebuild_write_errs"},
    {162, 2, "parameter_18"},       {164, 2, "reserved_164"},       {166, 4, "not_ready_failures"},
    {170, 8, "reserved_170"},       {178, 4, "bus_faults"},         {182, 4, "hot_plugs"},
    {186, 2, "parameter_23"},       {188, 2, "remap_write_errs"},   {198, 2, "media_failures"},
    {200, 2, "hardware_errors"},    {202, 2, "abort_cmd_failures"}, {204, 2, "spin_up_failures"},
    {206, 2, "bad_target_count"},   {208, 4, "smart_errors"},       {212, 4, "marked_bad_blocks"},
};
// Host control word of each parameter 0-43.
const uint8_t kHostWord[44] = {0,  1,  2,  3,  4,  8,  5,  6,  7,  9,  10, 13, 19, 20, 22, 23, 25, 26, 27, 37, 29, 32,
                               33, 34, 35, 38, 41, 39, 40, 14, 24, 42, 43, 11, 12, 15, 16, 17, 18, 21, 28, 30, 31, 36};

// Little-endian number of n bytes, at most 8, taken from the highest byte down: 34 12 gives
// 0x1234. Nothing checks the range, so the caller must have sized the buffer first.
uint64_t le(const std::vector<uint8_t>& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}
// The big-endian counterpart, with the same limits: 12 34 gives 0x1234.
uint64_t be(const std::vector<uint8_t>& b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// Padded with spaces to exactly kPhrase bytes, the length sent with each command that carries it.
std::vector<uint8_t> phrase() {
  std::string p = kAccessPhrase;
  p.resize(kPhrase, ' ');
  return {p.begin(), p.end()};
}

// Ends at the first zero byte or after n bytes, so a field filled to its last byte needs no
// terminator. Trailing spaces are padding and are dropped.
std::string text(const std::vector<uint8_t>& b, size_t at, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && b[at + i]; ++i) s += static_cast<char>(b[at + i]);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// " sense KEY/ASC/ASCQ" of a reply with fixed-format sense data, else "".
std::string sense_text(const BmicResult& r) {
  // Byte 13 is the last one read below, hence at least 14. The key is only the low four bits of
  // byte 2.
  if (r.sense.size() < 14) return "";
  char s[32];
  snprintf(s, sizeof s, " sense %02X/%02X/%02X", r.sense[2] & 0x0F, r.sense[12], r.sense[13]);
  return s;
}

// A refusal in words, with the status and sense as the controller gave
// them: "error: the controller refused the command: status 1 sense
// 05/3A/00 (target status) (ILLEGAL REQUEST: MEDIUM NOT PRESENT)".
std::string refusal_text(const BmicResult& r) {
  std::string text = "error: the controller refused the command: status " + std::to_string(r.command_status) +
                     sense_text(r) + " (" + command_status_meaning(r.command_status) + ")";
  unsigned key, asc, ascq;
  // The words are added only when sense_codes can extract the three codes; otherwise the text ends
  // after the status meaning.
  if (sense_codes(r.sense.data(), r.sense.size(), &key, &asc, &ascq)) text += sense_meaning(key, asc, ascq);
  return text;
}

// Sends the command; prints a failure (the firmware's lines, the status)
// and returns false.
bool send(Simulator& sim, const BmicCommand& c, std::ostream& out, BmicResult* result = nullptr) {
  // The reply is copied out before the success test, so the caller's result is filled on failure
  // too. A nonzero rc is reported as the driver's refusal, anything else as the controller's, with
  // status and sense. Firmware lines are shown only when the command failed.
  BmicResult r;
  auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, c); });
  if (result) *result = r;
  if (r.ok()) return true;
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  if (r.rc)
    out << "error: " << driver_refusal(r.rc) << "\n";
  else
    out << refusal_text(r) << "\n";
  sim.fail();  // a refused command, for the run's exit status
  return false;
}

// Packs the address word from the top byte down: drive's low byte, area, function, selector. Drive
// 5, function 2, area 1 gives 0x05010200. The drive's higher bits go in drive_high. The caller
// still has to set `in` for the bytes it expects or `out` for those it sends.
BmicCommand mp_command(uint8_t command, unsigned drive, uint8_t function, uint8_t selector, uint8_t area) {
  BmicCommand c;
  c.command = command;
  c.block = uint32_t(drive & 0xFF) << 24 | uint32_t(area) << 16 | uint32_t(function) << 8 | selector;
  c.drive_high = uint8_t(drive >> 8);
  return c;
}

// A drive number; the controller answers for one it does not know.
std::optional<unsigned> drive_word(Simulator&, const std::string& w, std::ostream& out) {
  auto d = parse_count(w, 31);
  if (!d) out << "error: DRIVE is 0-31\n";
  return d ? std::optional<unsigned>(unsigned(*d)) : std::nullopt;
}

// The port or bay of a drive (by its number), or -1.
int place_of(Simulator& sim, unsigned drive) {
  // drive_place explains a failure on the stream it is given; that text is dropped here, and
  // callers print their own message.
  std::ostringstream ignored;
  auto place = drive_place(sim, std::to_string(drive), ignored);
  return place ? *place : -1;
}

// The medium of the drive with this number.
zksim::Medium* medium_of(Simulator& sim, unsigned drive) {
  // Null when the number has no place, or when no drive model is there. Callers must test for it,
  // or call stored_block, which does.
  zksim::Machine& m = sim.machine();
  int place = place_of(sim, drive);
  if (place < 0) return nullptr;
  if (m.sas()) {
    auto t = m.sas_target(place);
    return t ? t->medium() : nullptr;
  }
  zksim::SataDrive* s = m.sata_drive(place);
  return s ? &s->medium() : nullptr;
}

zksim::SasDisk* sas_disk(Simulator& sim, unsigned drive, std::ostream& out) {
  int place = place_of(sim, drive);
  // No SAS board, no place for the number and an empty bay all leave t null, and the cast of a
  // null pointer is null too. Those cases and a target that is not a disk therefore share one
  // error. The number is padded to three digits, as in D007.
  std::shared_ptr<zksim::SasTarget> t = sim.machine().sas() && place >= 0 ? sim.machine().sas_target(place) : nullptr;
  auto* d = dynamic_cast<zksim::SasDisk*>(t.get());
  if (!d) out << "error: no SAS disk D" << (drive < 100 ? drive < 10 ? "00" : "0" : "") << drive << "\n";
  return d;
}

// The lowest drive number the controller knows (what `mp save` without a
// drive names), or 0 when it cannot say.
unsigned first_known_drive(Simulator& sim) {
  // An empty answer ends the search at once; a drive that is merely not present is passed over.
  for (unsigned n = 0; n < 32; ++n) {
    auto d = controller_drive(sim, n);
    if (!d) break;
    if (d->present) return n;
  }
  return 0;
}

std::optional<std::vector<uint8_t>> stored_block(Simulator& sim, unsigned drive, std::ostream& out) {
  zksim::Medium* md = medium_of(sim, drive);
  // The minimum size keeps the subtraction below from wrapping round on a small medium, and the
  // 512 check makes the block arithmetic valid.
  if (!md || md->block_size() != 512 || md->blocks() < kReserved) {
    out << "error: no drive " << drive << "\n";
    return std::nullopt;
  }
  std::vector<uint8_t> b(kBlockBytes);
  if (!md->read(md->blocks() - kReserved + kBlockOffset, kBlockBytes / 512, b.data()).ok) {
    out << "error: the block cannot be read\n";
    return std::nullopt;
  }
  return b;
}

// The common reflected CRC-32, bit by bit: start from all ones, invert at the end. The text
// "123456789" gives 0xCBF43926.
uint32_t crc32_of(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

void print_record(const std::vector<uint8_t>& b, std::ostream& out) {
  for (const Field& f : kFields) {
    out << f.name << " ";
    // The firmware version at offset 20 is a text too, though its 8 bytes would otherwise make it
    // a number.
    if (f.size >= 20 || f.at == 20) {
      out << text(b, f.at, f.size) << "\n";
      continue;
    }
    // A field with every byte 0xFF prints as "-", so a two-byte FF FF does not show as 65535. This
    // has to come before the number is formatted.
    bool ones = true;
    for (size_t i = 0; i < f.size; ++i) ones = ones && b[f.at + i] == 0xFF;
    if (ones) {
      out << "-\n";
    } else if (f.size <= 8 && f.size != 6) {
      out << le(b, f.at, f.size) << "\n";
    } else {
      // Reached by the six-byte fields, which are printed as hex in the order they are stored.
      char h[4];
      for (size_t i = 0; i < f.size; ++i) {
        snprintf(h, sizeof h, "%02X", b[f.at + i]);
        out << h;
      }
      out << "\n";
    }
  }
}

void show(Simulator& sim, unsigned drive, uint8_t selector, std::ostream& out) {
  // The selector goes in the area byte of the address word; the selector byte itself stays 0.
  BmicCommand c = mp_command(kMonPerf, drive, 0x02, 0, selector);
  c.in = kRecord;
  BmicResult r;
  if (!send(sim, c, out, &r)) return;
  // A short reply is filled up with zeros, so the decoder cannot read past its end; the fields it
  // lacked then print as 0 or as empty texts.
  r.data.resize(kRecord);
  print_record(r.data, out);
}

void raw(Simulator& sim, unsigned drive, std::ostream& out) {
  auto block = stored_block(sim, drive, out);
  if (!block) return;
  const std::vector<uint8_t>& b = *block;
  char line[160];
  uint32_t c1 = uint32_t(be(b, 0, 4)), c2 = uint32_t(be(b, kCrc2At, 4));
  out << "signature \"" << std::string(b.begin() + 4, b.begin() + 12) << "\"\n";
  snprintf(line, sizeof line, "version %u\nsectors %u\nsave_counter %u\n", unsigned(be(b, 12, 2)),
           unsigned(be(b, 14, 2)), unsigned(be(b, 16, 4)));
  out << line;
  // Each stored checksum is compared with one computed over the bytes just read, so a byte spoiled
  // by `mp corrupt` inside a covered range shows as "differs".
  snprintf(line, sizeof line, "crc1 0x%08X %s\ncrc2 0x%08X %s\n", c1,
           c1 == crc32_of(b.data() + 4, kCrc1Bytes) ? "matches" : "differs", c2,
           c2 == crc32_of(b.data() + kTail, kTailBytes) ? "matches" : "differs");
  out << line;
  for (size_t i = 0; i < 16; ++i) {
    // Entry 1 starts at 20 + 1456 = 1476. Offsets inside an entry are not those of the host
    // record: sectors_written is at 80 here and at 96 there.
    size_t e = kEntry + kEntryBytes * i;
    snprintf(line, sizeof line, "entry %zu serial \"%s\" service_minutes %llu sectors_read %llu sectors_written %llu\n",
             i, text(b, e, 20).c_str(), (unsigned long long)be(b, e + 68, 4), (unsigned long long)be(b, e + 72, 8),
             (unsigned long long)be(b, e + 80, 8));
    out << line;
  }
}

void params(Simulator& sim, unsigned drive, const SimArgs& a, std::ostream& out) {
  // The current page is read first for both forms: it is what gets listed, and it is the base for
  // a change. A malformed `set` is therefore reported only after this read has succeeded.
  BmicCommand c = mp_command(kParamCtl, drive, 0, 0, 0);
  c.in = kControl;
  BmicResult r;
  if (!send(sim, c, out, &r)) return;
  r.data.resize(kControl);
  if (a.size() == 3) {
    char line[48];
    for (unsigned p = 0; p < 44; ++p) {
      // kHostWord gives a 16-bit word index, hence the doubling: parameter 5 is word 8, bytes 16
      // and 17.
      snprintf(line, sizeof line, "parameter %u 0x%04X\n", p, unsigned(le(r.data, 2 * kHostWord[p], 2)));
      out << line;
    }
    return;
  }
  // Each step depends on the one before, so a missing `set`, a bad PARAM or a bad VALUE all leave
  // v empty, and one test covers them.
  auto p = a.size() == 6 && a[3] == "set" ? parse_count(a[4], 43) : std::nullopt;
  auto v = p ? parse_count(a[5], 0xFFFF, 0) : std::nullopt;
  if (!v) {
    out << "error: usage: mp params DRIVE [set PARAM VALUE] (PARAM 0-43, VALUE 0-0xFFFF)\n";
    return;
  }
  // Only this parameter's two bytes change, low byte first; the rest of the page goes back as it
  // was read. Setting parameter 5 to 0x1234 puts 34 in byte 16 and 12 in byte 17.
  r.data[2 * kHostWord[*p]] = uint8_t(*v);
  r.data[2 * kHostWord[*p] + 1] = uint8_t(*v >> 8);
  // Selector 1 writes the page, where the read above used 0.
  BmicCommand w = mp_command(kParamCtl, drive, 0, 1, 0);
  w.out = r.data;
  if (send(sim, w, out)) out << "ok\n";
}

void errlog(Simulator& sim, unsigned drive, bool clear, std::ostream& out) {
  if (clear) {
    BmicCommand c = mp_command(kErrLog, drive, 0x80, 0, 0);
    c.out = phrase();
    if (send(sim, c, out)) out << "ok\n";
    return;
  }
  BmicCommand c = mp_command(kErrLog, drive, 0, 0, 0);
  c.in = kErrLogBytes;
  BmicResult r;
  if (!send(sim, c, out, &r)) return;
  // Eight header bytes, 64 entries of 20 and the four-byte service time at 1288 make 1292; a short
  // reply is filled with zeros so that all these reads stay inside.
  r.data.resize(kErrLogBytes);
  const std::vector<uint8_t>& b = r.data;
  out << "entry_size " << unsigned(b[0]) << "\nentries " << unsigned(b[1]) << "\nnext " << unsigned(b[3])
      << "\nerrors_logged " << le(b, 4, 4) << "\nservice_time " << le(b, 1288, 4) << "\n";
  uint64_t logged = le(b, 4, 4);
  // errors_logged may be larger than the table, so the loop stops at 64 entries; with 3 logged it
  // prints 3. They come in slot order from 0, whatever `next` says.
  for (size_t i = 0; i < 64 && i < logged; ++i) {
    char line[128];
    const uint8_t* e = b.data() + 8 + 20 * i;
    uint64_t block = 0;  // bytes 8-13, big-endian
    for (int k = 8; k < 14; ++k) block = block << 8 | e[k];
    snprintf(line, sizeof line, "%2zu type %u op 0x%02X key %X asc 0x%02X ascq 0x%02X block %llu\n", i, e[0], e[1],
             e[4] & 0x0F, e[5], e[6], static_cast<unsigned long long>(block));
    out << line;
  }
}

// The keyword forms are tried first, each with its own word count, and the plain `mp DRIVE` form
// last. A keyword with too few words, such as `mp raw`, thus falls through and is read as a drive
// number, giving the DRIVE error rather than the usage text.
void mp(Simulator& sim, const SimArgs& a, std::ostream& out) {
  const char* usage =
      "error: usage: mp DRIVE [a|b] | mp save [DRIVE] | mp refresh DRIVE | mp clear DRIVE [PHRASEFILE] | "
      "mp errlog DRIVE [clear] | mp params DRIVE [set PARAM VALUE] | mp delay [MINUTES] | mp status | "
      "mp raw DRIVE | mp corrupt DRIVE OFFSET\n";
  if (a.size() < 2) {
    out << usage;
    return;
  }
  const std::string& w = a[1];
  if (w == "status" && a.size() == 2) {
    BmicCommand c = mp_command(kMpStatus, 0, 0, 0, 0);
    c.in = 8;
    BmicResult r;
    // Does not go through send, because here the firmware's lines are printed on success as well.
    auto lines = firmware_lines_during(sim, [&] { r = bmic_command(sim, c); });
    for (const std::string& l : lines) out << "firmware: " << l << "\n";
    if (r.rc) {
      out << "error: " << driver_refusal(r.rc) << "\n";
      return;
    }
    if (!r.ok()) {
      out << refusal_text(r) << "\n";
      sim.fail();
      return;
    }
    r.data.resize(8);
    // Four 16-bit little-endian words fill the 8 bytes.
    out << "drive " << le(r.data, 0, 2) << "\nminutes_left " << le(r.data, 2, 2) << "\ndelay " << le(r.data, 4, 2)
        << "\nstatus " << le(r.data, 6, 2) << "\n";
    return;
  }
  if (w == "delay" && a.size() <= 3) {
    BmicCommand c = mp_command(kSetDelay, 0, 0, 0, 0);
    // Without MINUTES the command goes out with no data. With it, two bytes are sent, low byte
    // first: 300 becomes 2C 01.
    if (a.size() == 3) {
      auto m = parse_count(a[2], 0xFFFF);
      if (!m) {
        out << "error: MINUTES is 0-65535\n";
        return;
      }
      c.out = {uint8_t(*m), uint8_t(*m >> 8)};
    }
    if (send(sim, c, out)) out << "ok\n";
    return;
  }
  if (w == "save" && a.size() <= 3) {
    std::optional<unsigned> d;
    // An empty d from here on means that no drive was named and all are to be saved; a bad drive
    // word has already returned.
    if (a.size() == 3 && !(d = drive_word(sim, a[2], out))) return;
    // Saving every drive's data names a drive all the same: one present.
    BmicCommand c = mp_command(kMonPerf, d ? *d : first_known_drive(sim), d ? 0x88 : 0x08, 0, 0);
    // Only the single-drive save, function 0x88, carries the phrase; function 0x08 sends no data.
    if (d) c.out = phrase();
    if (send(sim, c, out)) out << "ok\n";
    return;
  }
  if ((w == "refresh" || w == "raw") && a.size() == 3) {
    auto d = drive_word(sim, a[2], out);
    if (!d) return;
    if (w == "raw") return raw(sim, *d, out);
    if (send(sim, mp_command(kMonPerf, *d, 0x01, 0, 0), out)) out << "ok\n";
    return;
  }
  if (w == "clear" && (a.size() == 3 || a.size() == 4)) {
    auto d = drive_word(sim, a[2], out);
    if (!d) return;
    BmicCommand c = mp_command(kMonPerf, *d, 0x80, 0, 0);
    c.out = phrase();
    // The file's bytes replace the built-in phrase, cut or padded with spaces to 80. It is read in
    // binary, so a newline at its end counts as one of those bytes.
    if (a.size() == 4) {
      std::ifstream f(a[3], std::ios::binary);
      if (!f) {
        out << "error: cannot read " << a[3] << "\n";
        return;
      }
      c.out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      c.out.resize(kPhrase, ' ');
    }
    if (send(sim, c, out)) out << "ok\n";
    return;
  }
  // A fourth word is accepted only if it is "clear", which is why the size alone can be passed on
  // as the clear flag.
  if (w == "errlog" && (a.size() == 3 || (a.size() == 4 && a[3] == "clear"))) {
    auto d = drive_word(sim, a[2], out);
    if (d) errlog(sim, *d, a.size() == 4, out);
    return;
  }
  if (w == "params" && (a.size() == 3 || a.size() == 6)) {
    auto d = drive_word(sim, a[2], out);
    if (d) params(sim, *d, a, out);
    return;
  }
  if (w == "corrupt" && a.size() == 4) {
    auto d = drive_word(sim, a[2], out);
    auto at = d ? parse_count(a[3], kBlockBytes - 1, 0) : std::nullopt;
    if (!at) {
      // drive_word has already printed its own error when d is empty, so only a bad offset is
      // reported here.
      if (d) out << "error: OFFSET is 0-" << kBlockBytes - 1 << "\n";
      return;
    }
    zksim::Medium* md = medium_of(sim, *d);
    // Must come before md is used: stored_block fails when the drive has no medium, so md is not
    // null past the return.
    auto block = stored_block(sim, *d, out);
    if (!block) return;
    (*block)[*at] ^= 0xFF;
    // The whole block is written back with its checksums left alone. A byte at offset 100 makes
    // crc1 differ in `mp raw`, while one at 24030 affects neither sum. Flipping the same offset
    // again restores the byte.
    md->write(md->blocks() - kReserved + kBlockOffset, kBlockBytes / 512, block->data());
    out << "ok\n";
    return;
  }
  if (a.size() <= 3) {
    auto d = drive_word(sim, w, out);
    if (!d) return;
    if (a.size() == 3 && a[2] != "a" && a[2] != "b") {
      out << usage;
      return;
    }
    // Only "a" selects 1, the working copy; "b" and no word at all both give 0, the stored one.
    show(sim, *d, a.size() == 3 && a[2] == "a" ? 1 : 0, out);
    return;
  }
  out << usage;
}

const SimCommand mp_cmd(
    "mp",
    "mp DRIVE [a|b] | save [DRIVE] | refresh DRIVE | clear DRIVE [PHRASEFILE] | errlog DRIVE [clear] | params DRIVE "
    "[set PARAM VALUE] | delay [MINUTES] | status | raw DRIVE | corrupt DRIVE OFFSET: a drive's "
    "monitor-and-performance data (b the stored copy, a the working one), its save, refresh, clear, error log, "
    "parameters, the save's delay and the monitor's status; raw: the block stored on the drive's medium; corrupt: "
    "spoil a byte of it",
    mp);

const SimCommand spinup_cmd("spinup", "spinup DRIVE SECONDS: how long the SAS disk takes to spin up",
                            [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                              // The seconds are parsed only if the drive was accepted, so s is
                              // empty for any bad word and the usage follows, after drive_word's
                              // own message if the drive was at fault.
                              auto d = a.size() == 3 ? drive_word(sim, a[1], out) : std::nullopt;
                              auto s = d ? parse_count(a[2], 600) : std::nullopt;
                              if (!s) {
                                out << "error: usage: spinup DRIVE SECONDS (0-600)\n";
                                return;
                              }
                              if (auto* disk = sas_disk(sim, *d, out)) {
                                // Seconds become nanoseconds. The widening comes first because
                                // even 3 seconds would overflow 32 bits.
                                disk->set_spin_up(int64_t(*s) * 1'000'000'000);
                                out << "ok\n";
                              }
                            });

const SimCommand defects_cmd("defects", "defects DRIVE N: the grown defects the SAS disk lists",
                             [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                               auto d = a.size() == 3 ? drive_word(sim, a[1], out) : std::nullopt;
                               auto n = d ? parse_count(a[2], 0x1FFF) : std::nullopt;
                               if (!n) {
                                 out << "error: usage: defects DRIVE N (0-8191)\n";
                                 return;
                               }
                               // sas_disk prints the reason when the drive is not a SAS disk, so
                               // there is nothing more to say in that case.
                               if (auto* disk = sas_disk(sim, *d, out)) {
                                 disk->set_defects(uint32_t(*n));
                                 out << "ok\n";
                               }
                             });

}  // namespace

}  // namespace zkhost
