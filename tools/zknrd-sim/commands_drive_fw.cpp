// Simulator commands for staging drive firmware as a management tool does:
// make a drive firmware image file, stage it on a drive for the controller
// to apply at its next start (the update record written in 32 KiB pieces,
// then armed), read the update's status back decoded, and break a SATA
// drive's download.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ahci/ahci_controller.h"
#include "management_client.h"
#include "code_names.h"
#include "media/drive_firmware_image.h"
#include "sata/ata.h"
#include "sata/sata_drive.h"
#include "simulator.h"

namespace zkhost {

namespace {

constexpr uint8_t kIdPhysDrive = 0x15, kSenseStatus = 0x27, kWriteUpdate = 0x36, kSetStatus = 0x37;
// One piece of the record per WRITE_DRIVE_FW_UPDATE command. stage() cuts the whole record by this
// size, without regard to where its sections begin.
constexpr size_t kPiece = 32768;      // the count field is 16 bits
constexpr size_t kSegment = 32768;    // bytes a download command sends, at least
// The commands start at 92 + 112 = 204, so 20 of them at 40 bytes end at 1004, below the image at
// 1024. A 21st would end at 1044 and overlap it.
constexpr size_t kMaxCommands = 20;   // what the controller's first 1024 bytes of a record hold
constexpr size_t kImageAt = 1024;     // the image's place in the record
// The three parts lie back to back: the header fills bytes 0 to 47, the status 48 to 91, and the
// request starts at 92.
constexpr size_t kHeader = 48, kStatusAt = 48, kStatusLength = 44, kRequestAt = 92, kRequestHead = 112;
constexpr size_t kCommandSize = 40;
constexpr uint32_t kMagic = 0x436C4272;
constexpr uint32_t kRequested = 2, kHostStaged = 1;
constexpr uint32_t kFlagLower = 0x2, kFlagSame = 0x4;
constexpr size_t kDefaultCode = 48 * 1024;

// Little-endian, as the record's own fields are; put_be() serves the addresses inside a CDB.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is cast before its shift, since a promoted int would be shifted into its sign bit
  // for values of 0x80 and up.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
// Writes the low `bytes` bytes, highest first: 0x8000 in three bytes is 00 80 00. Higher bits are
// lost without notice.
void put_be(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}
uint32_t crc(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return zksim::drive_firmware_crc32(std::span<const uint8_t>(b.data() + at, n));
}

// Prints its own error, so the callers just return when the result is empty.
std::optional<unsigned> drive_arg(const std::string& word, std::ostream& out) {
  auto n = parse_count(word, 31);
  if (!n) out << "error: a drive is 0-31\n";
  return n ? std::optional<unsigned>(unsigned(*n)) : std::nullopt;
}

bool blank(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  return true;
}

// The update record of the image for the drive ID_PHYS_DRIVE describes:
// header, status 1, the request with one WRITE BUFFER (download with
// offsets and save) per 32 KiB of the image (or per twentieth of a larger
// one), and the image at 1024.
std::vector<uint8_t> make_record(const std::vector<uint8_t>& id, std::vector<uint8_t> image, uint32_t flags) {
  // Padded with zeros to whole 512-byte blocks. `image` is a copy, so the caller's vector keeps
  // its length. After padding, any image that is not empty has at least 512 bytes, enough for the
  // revision read from bytes 8 to 11 below.
  image.resize((image.size() + 511) / 512 * 512, 0);
  // The added 512 makes the segment strictly larger than a twentieth of the image, so the count
  // cannot exceed 20. A padded image of 1000448 bytes has a twentieth of 50022, rounded up to
  // 50176 and then 50688, which gives 20 commands. Small images stay at 32768: 102400 bytes take
  // four commands, the last carrying 4096.
  const size_t segment = std::max(kSegment, (image.size() / kMaxCommands + 511) / 512 * 512 + 512);
  const size_t count = (image.size() + segment - 1) / segment;
  const size_t request_length = kRequestHead + count * kCommandSize;
  std::vector<uint8_t> r(kImageAt + image.size(), 0);
  put32(r, 0, kMagic);
  put32(r, 4, kHeader);
  // From here the header has three groups of offset, length and CRC: status at 12, request at 24,
  // image at 36. The CRCs are filled in at the end.
  put32(r, 12, kStatusAt);
  put32(r, 16, kStatusLength);
  put32(r, 24, kRequestAt);
  put32(r, 28, uint32_t(request_length));
  put32(r, 36, kImageAt);
  put32(r, 40, uint32_t(image.size()));
  put32(r, 48, kStatusLength);
  put32(r, 56, kHostStaged);
  put32(r, 92, kRequestHead);
  put32(r, 96, flags);
  // The new revision: the image's, its first four characters.
  for (size_t i = 0; i < 4; ++i) r[136 + i] = image[8 + i];
  const char format[4] = {'0', '2', '0', '2'};
  std::copy(format, format + 4, r.begin() + 140);
  std::copy(id.begin() + 12, id.begin() + 20, r.begin() + 144);  // vendor
  std::copy(id.begin() + 20, id.begin() + 36, r.begin() + 152);  // product
  // The revision the drive runs, as the controller reads it: the last four
  // characters of the reported revision, or its first four when those are
  // blank.
  const uint8_t* firmware = id.data() + 92;
  // A reported revision "ABCD1234" gives "1234", while "ABCD" followed by four blanks gives
  // "ABCD".
  const uint8_t* now = blank(firmware + 4, 4) ? firmware : firmware + 4;
  std::copy(now, now + 4, r.begin() + 168);
  std::copy(id.begin() + 52, id.begin() + 72, r.begin() + 172);  // serial
  // Tells where the commands start, counted from the beginning of the request, how many there are
  // and how long each one is.
  put32(r, 192, kRequestHead);
  put32(r, 196, uint32_t(count));
  put32(r, 200, kCommandSize);
  for (size_t i = 0; i < count; ++i) {
    // The offset is written twice in each command: little-endian at 8 as a place in the image, and
    // big-endian in the CDB at 27 as the drive's buffer offset. The second command of a 32768-byte
    // segment has 00 80 00 00 and 00 80 00.
    uint8_t* c = r.data() + kRequestAt + kRequestHead + i * kCommandSize;
    const size_t at = i * segment, n = std::min(segment, image.size() - at);
    c[0] = 'S';
    c[1] = 80;
    c[4] = 0x02;  // carries data
    for (int b = 0; b < 4; ++b) {
      c[8 + b] = uint8_t(at >> (8 * b));
      c[12 + b] = uint8_t(n >> (8 * b));
    }
    // Length of the CDB that follows at byte 24; its bytes 2 and 9 stay zero.
    c[23] = 10;
    c[24] = 0x3B;
    c[25] = 0x07;  // download with offsets and save
    put_be(c + 27, uint32_t(at), 3);
    put_be(c + 30, uint32_t(n), 3);
  }
  std::copy(image.begin(), image.end(), r.begin() + kImageAt);
  // The CRCs must come after the last change to the data they cover. The header's own goes last
  // because it covers bytes 12 to 47, which hold the other three.
  put32(r, 44, crc(r, kImageAt, image.size()));
  put32(r, 32, crc(r, kRequestAt, request_length));
  put32(r, 20, crc(r, kStatusAt, kStatusLength));
  put32(r, 8, crc(r, 12, kHeader - 12));
  return r;
}

// Names the failed step through `what`, as stage() sends several different commands. Sense data
// too short to hold a field shows that field as 0.
bool report(const BmicResult& r, const char* what, std::ostream& out) {
  if (r.rc) {
    out << "error: " << what << ": " << driver_refusal(r.rc) << "\n";
    return false;
  }
  if (!r.ok()) {
    char line[120];
    unsigned key = r.sense.size() > 2 ? r.sense[2] & 0x0F : 0, asc = r.sense.size() > 12 ? r.sense[12] : 0;
    snprintf(line, sizeof line, "refused: %s: command_status %u sense %X/%02X", what, r.command_status, key, asc);
    out << line << sense_meaning(r.sense) << "\n";
    return false;
  }
  return true;
}

void image(Simulator&, const SimArgs& a, std::ostream& out) {
  // The size falls back to the default for wrong argument counts too; the next test rejects those.
  std::optional<uint64_t> bytes = a.size() == 4 ? parse_count(a[3], zksim::kDriveFirmwareMax / 2) : kDefaultCode;
  if ((a.size() != 3 && a.size() != 4) || a[1].empty() || a[1].size() > 8 || !bytes) {
    out << "error: usage: drive-fw image REV FILE [BYTES]\n";
    return;
  }
  std::vector<uint8_t> code(*bytes);
  // The generator is seeded from the revision text, so the same REV and BYTES give the same code
  // bytes on each run, and another REV gives different contents.
  uint32_t x = zksim::drive_firmware_crc32(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(a[1].data()), a[1].size()));
  for (auto& b : code) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    b = uint8_t(x >> 16);
  }
  std::vector<uint8_t> im = zksim::make_drive_firmware_image(a[1], code);
  std::ofstream f(a[2], std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(im.data()), std::streamsize(im.size()));
  // Closed before the test so that an error in flushing the buffered data is caught as well.
  f.close();
  if (!f) {
    out << "error: cannot write " << a[2] << "\n";
    return;
  }
  out << "ok " << im.size() << " bytes\n";
}

void stage(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if ((a.size() != 3 && a.size() != 4) || (a.size() == 4 && a[3] != "same" && a[3] != "lower")) {
    out << "error: usage: drive-fw stage DRIVE FILE [same|lower]\n";
    return;
  }
  auto drive = drive_arg(a[1], out);
  if (!drive) return;
  std::ifstream f(a[2], std::ios::binary);
  std::vector<uint8_t> im((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A file that could not be opened ends up as an empty vector, so the size check below reports it
  // together with files that are too short.
  if (!f.good() && !f.eof()) im.clear();
  if (im.size() < zksim::kDriveFirmwareHeader) {
    out << "error: " << a[2] << " holds no image\n";
    return;
  }
  // The drive number travels in the top byte of the block field: drive 3 is 0x03000000. The writes
  // and the arming command below use the same place.
  BmicResult id = bmic_command(sim, {kIdPhysDrive, 0, uint32_t(*drive) << 24, 0, {}, 2048});
  if (!report(id, "ID_PHYS_DRIVE", out)) return;
  if (!(id.data[103] & 1)) {
    out << "error: drive " << *drive << " is not present\n";
    return;
  }
  uint32_t flags = a.size() == 4 ? (a[3] == "same" ? kFlagSame : kFlagLower) : 0;
  std::vector<uint8_t> record = make_record(id.data, im, flags);
  const size_t pieces = (record.size() + kPiece - 1) / kPiece;
  // Count and piece number have eight bits each in the block field, so 255 pieces is the most that
  // can be named.
  if (pieces > 255) {
    out << "error: the image is too large to stage\n";
    return;
  }
  for (size_t p = 0; p < pieces; ++p) {
    size_t at = p * kPiece, n = std::min(kPiece, record.size() - at);
    std::vector<uint8_t> piece(record.begin() + std::ptrdiff_t(at), record.begin() + std::ptrdiff_t(at + n));
    // Pieces are numbered from 1. For drive 3, the second of four pieces is 0x03040200.
    uint32_t block = uint32_t(*drive) << 24 | uint32_t(pieces) << 16 | uint32_t(p + 1) << 8;
    if (!report(bmic_command(sim, {kWriteUpdate, 0, block, 0, piece, 0}), "WRITE_DRIVE_FW_UPDATE", out)) return;
  }
  std::vector<uint8_t> value(4, 0);
  put32(value, 0, kRequested);
  // Sent only after each piece has been accepted. A failed write returns earlier, so a partly
  // written record is never armed from here.
  if (!report(bmic_command(sim, {kSetStatus, 0, uint32_t(*drive) << 24, 0, value, 0}), "SET_DRIVE_FW_STATUS", out))
    return;
  out << "staged " << record.size() << " bytes in " << pieces << " pieces\n";
}

const char* status_name(uint32_t s) {
  // The values are single bits, but they are matched whole: a combination such as 6 gives "?".
  switch (s) {
    case 0: return "none";
    case 1: return "staged";
    case 2: return "requested";
    case 4: return "flashing";
    case 8: return "cancelled";
    case 16: return "completed";
    case 32: return "failed";
    case 64: return "stopped";
    default: return "?";
  }
}

void status(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() != 2) {
    out << "error: usage: drive-fw status DRIVE\n";
    return;
  }
  auto drive = drive_arg(a[1], out);
  if (!drive) return;
  BmicResult r = bmic_command(sim, {kSenseStatus, 0, uint32_t(*drive) << 24, 0, {}, 512});
  if (!report(r, "SENSE_DRIVE_FW_STATUS", out)) return;
  // The first word sums up the statuses, the second is this drive's own. A summary of 0x32020004
  // prints as statuses 0x0004, running, 50 percent.
  const uint32_t summary = get32(r.data, 4), s = get32(r.data, 8);
  char line[200];
  snprintf(line, sizeof line, "drive %u status %u %s\n", *drive, s, status_name(s));
  out << line;
  snprintf(line, sizeof line, "all statuses 0x%04x%s%s%s percent %u\n", summary & 0xFFFF,
           summary & (1u << 17) ? " running" : "", summary & (1u << 18) ? " failed" : "",
           summary & (1u << 19) ? " all-flag-3" : "", summary >> 24);
  out << line;
  if (s == 32) {
    // Offsets below count from byte 32 of the reply: the instruction number is the word there, the
    // status is byte 39 and the sense bytes are 40 to 42.
    const uint8_t* d = r.data.data() + 32;
    snprintf(line, sizeof line, "detail instruction %u status %u sense %X/%02X/%02X\n", get32(r.data, 32), d[7],
             d[8], d[9], d[10]);
    out << line;
  }
  // The second 44 is the place make_record() gives the new revision within the request, 136 - 92.
  // With status 0 the line is left out.
  if (s) out << "new revision \"" << std::string(r.data.begin() + 44 + 44, r.data.begin() + 44 + 48) << "\"\n";
}

// SATA drive faults: the Nth download command aborted, or the next one
// never answered.
void fault(Simulator& sim, const SimArgs& a, std::ostream& out) {
  // 0: the next download command never answers; N: the Nth one aborts.
  uint64_t nth = 0;
  // A number that does not parse becomes 0, which the next test refuses just like a typed 0,
  // because only `hang` may leave nth at 0.
  if (a.size() == 4 && a[2] == "abort") nth = parse_count(a[3], 1000).value_or(0);
  if (!((a.size() == 3 && a[2] == "hang") || nth >= 1)) {
    out << "error: usage: drive-fw fault DRIVE abort N|hang\n";
    return;
  }
  auto drive = drive_arg(a[1], out);
  if (!drive) return;
  zksim::AhciController* ahci = sim.machine().ahci();
  zksim::SataDrive* d = ahci ? sim.machine().sata_drive(int(*drive)) : nullptr;
  if (!d || !ahci) {
    out << "error: no SATA drive on port " << *drive << "\n";
    return;
  }
  if (nth) {
    zksim::FailRule rule;
    rule.command = zksim::ata::kDownloadMicrocodeDma;
    // The rule lets this many download commands through first: N = 1 aborts the next one, N = 3
    // lets two pass.
    rule.skip = int(nth - 1);
    d->fail(rule);
  } else {
    // The hang is set on the AHCI controller for the drive's port, while the abort above is a rule
    // on the drive itself.
    ahci->hang_on_command(int(*drive), zksim::ata::kDownloadMicrocodeDma);
  }
  out << "ok\n";
}

const SimCommand drive_fw_cmd(
    "drive-fw",
    "drive-fw image REV FILE [BYTES] | stage DRIVE FILE [same|lower] | status DRIVE | fault DRIVE abort N|hang: "
    "make a drive firmware image, stage it on a drive for the controller's next start, read the update's "
    "status, or abort a SATA drive's Nth download segment or hang it on its next",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      std::string what = a.size() > 1 ? a[1] : "";
      // Drops the leading command word, so each handler finds its subcommand at a[0] and its
      // arguments from a[1]. With no subcommand nothing is dropped, `what` is empty and the usage
      // line is printed.
      SimArgs rest(a.begin() + (a.size() > 1 ? 1 : 0), a.end());
      if (what == "image")
        image(sim, rest, out);
      else if (what == "stage")
        stage(sim, rest, out);
      else if (what == "status")
        status(sim, rest, out);
      else if (what == "fault")
        fault(sim, rest, out);
      else
        out << "error: usage: drive-fw image|stage|status|fault ...\n";
    });

}  // namespace

}  // namespace zkhost
