/*
 * Answers SCSI commands as a SAS disk, as a SATA drive behind a translating adapter, and as an
 * enclosure processor would. A command enters a target's execute as its CDB with the bytes sent;
 * the method takes mu_, counts the command, clears the answer, and hands the CDB to a handler that
 * fills `in` and returns a status, with sense bytes when it is a check condition. The disk first
 * passes each command through held_off_locked, so a pending unit attention or a running sanitize
 * comes before the command itself. Reads and writes end in a Medium, or in an ATA command to the
 * SATA drive, and failed reads are remembered so that a later write of the block is listed as a
 * rewrite. The handlers that execute calls expect mu_ to be held already and do not take it, while
 * the setters and getters around them lock it for themselves.
 */
#include "sas/sas_target.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include "sata/identify.h"
#include "sata/sata_drive.h"
#include "zkplat/clock.h"

namespace zksim {

namespace {

// SCSI status bytes, GOOD and CHECK CONDITION. The sense keys below say what kind of condition it
// is; make_sense puts the key in byte 2 of fixed sense and in byte 1 of descriptor sense.
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheck = 0x02;
constexpr uint8_t kNoSense = 0x0, kRecovered = 0x1, kNotReady = 0x2, kMedium = 0x3, kIllegal = 0x5,
                  kUnitAttention = 0x6, kAborted = 0xB, kMiscompare = 0xE;

// Reads n bytes as a big-endian number. It stops at the end of the span, so a short CDB gives a
// smaller number instead of a read past its end: from {0x01, 0x02}, offset 0 and n 2 give 0x0102,
// but offset 1 and n 2 give 0x02.
uint64_t be(std::span<const uint8_t> b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && off + i < b.size(); ++i) v = v << 8 | b[off + i];
  return v;
}

// The allocation length of a CDB that has one (the most its answer may
// carry), or nothing.
std::optional<size_t> allocation_length(std::span<const uint8_t> c) {
  if (c.empty()) return std::nullopt;
  // The place and width of the length depend on the opcode: INQUIRY with 0x00 in byte 3 and 0x24
  // in byte 4 asks for at most 36 bytes.
  switch (c[0]) {
    case 0x03:  // REQUEST SENSE
    case 0x1A:  // MODE SENSE(6)
      return be(c, 4, 1);
    case 0x12:  // INQUIRY
    case 0x1C:  // RECEIVE DIAGNOSTIC RESULTS
      return be(c, 3, 2);
    case 0x37:  // READ DEFECT DATA(10)
    case 0x4D:  // LOG SENSE
    case 0x5A:  // MODE SENSE(10)
      return be(c, 7, 2);
    case 0x3C:  // READ BUFFER
      return be(c, 6, 3);
    case 0xA0:  // REPORT LUNS
    case 0xA3:  // MAINTENANCE IN
    case 0xB7:  // READ DEFECT DATA(12)
      return be(c, 6, 4);
    case 0x9E:  // SERVICE ACTION IN(16): READ CAPACITY(16) and the others
      return be(c, 10, 4);
    // Commands that land here are not cut, such as the reads and writes, whose size follows from
    // their block count.
    default:
      return std::nullopt;
  }
}

// Cuts a disk's answer to its CDB's allocation length as the command
// returns: a device never sends more than it was asked for, whatever room
// the initiator's buffer has (the rest is the initiator's residual).
class AllocationCut {
 public:
  // The CDB is read here, but the answer is kept as a reference, so handlers may fill or replace
  // it after this object is made. In both execute methods it is declared after the lock and so
  // destroyed before it: the cut still happens under mu_.
  AllocationCut(std::span<const uint8_t> c, std::vector<uint8_t>& in) : limit_(allocation_length(c)), in_(in) {}
  // Runs on every way out of the command, early returns included. A 96-byte INQUIRY answer with a
  // limit of 36 becomes 36 bytes, a shorter answer is left as it is and not padded, and a limit of
  // 0 empties it.
  ~AllocationCut() {
    if (limit_ && in_.size() > *limit_) in_.resize(*limit_);
  }
  AllocationCut(const AllocationCut&) = delete;
  AllocationCut& operator=(const AllocationCut&) = delete;

 private:
  std::optional<size_t> limit_;
  std::vector<uint8_t>& in_;
};

// Writes the low n bytes of v, highest first, and drops what is above them: 0x0123 at offset 2
// with n 2 puts 0x01 in byte 2 and 0x23 in byte 3. The vector grows when the field lies past its
// end and never shrinks, so callers can append a field this way.
void put_be(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t n) {
  if (b.size() < off + n) b.resize(off + n);
  for (size_t i = 0; i < n; ++i) b[off + n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// SCSI text fields have a fixed width and no terminator: longer text is cut at n, shorter text is
// filled with spaces. "ATA" in a field of 8 becomes the three letters and five spaces.
void put_text(std::vector<uint8_t>& b, size_t off, const std::string& s, size_t n) {
  if (b.size() < off + n) b.resize(off + n);
  for (size_t i = 0; i < n; ++i) b[off + i] = i < s.size() ? static_cast<uint8_t>(s[i]) : ' ';
}

// READ LONG and WRITE LONG move a block with the check bytes the drive
// keeps beside it; a byte is the block's bytes at its place modulo the
// count folded together, so any change of the data changes it.
constexpr uint32_t kCheckBytes = 8;
// Check byte i folds the data bytes i, i + 8, i + 16 and so on, starting from a value that differs
// per i. A block of zeros thus has check bytes 0x5A to 0x61 rather than zeros, and changing one
// data byte changes exactly one check byte.
uint8_t check_byte(const uint8_t* data, uint32_t block_size, uint32_t i) {
  uint8_t c = static_cast<uint8_t>(0x5A + i);
  for (uint32_t k = i; k < block_size; k += kCheckBytes) c ^= data[k];
  return c;
}

// A READ LONG or WRITE LONG of another length than the long block's:
// ILLEGAL REQUEST, INVALID FIELD IN CDB with the length indicator, the
// information field holding the asked length less the long block's.
ScsiOutcome wrong_long_length(uint32_t asked, uint32_t block_size, bool descriptor) {
  ScsiOutcome o;
  o.status = kCheck;
  // The difference is kept as a 32-bit two's complement number. Asking 512 bytes of a 512-byte
  // block, whose long block is 520, gives -8, that is 0xFFFFFFF8; since that fits 32 bits, fixed
  // sense marks it valid.
  o.sense = make_sense(descriptor, kIllegal, 0x24, 0x00, true, static_cast<uint32_t>(asked - (block_size + kCheckBytes)));
  // The length indicator is a bit of byte 2 in fixed sense. In descriptor sense byte 2 holds the
  // additional sense code, which this bit would spoil.
  if (!descriptor) o.sense[2] |= 0x20;
  return o;
}

// The block range of a read, write or verify CDB; false when the opcode
// is none of them.
bool rw_range(std::span<const uint8_t> c, uint64_t* lba, uint32_t* count) {
  // When false is returned neither output has been written, so a caller must test the result
  // before it uses them.
  switch (c[0]) {
    // The 6-byte form has a 21-bit address, so the top three bits of byte 1 are masked off. A
    // count of 0 means 256 blocks here, while in the longer forms it means no blocks at all.
    case 0x08: case 0x0A:  // 6-byte
      *lba = be(c, 1, 3) & 0x1FFFFF;
      *count = c[4] ? c[4] : 256;
      return true;
    // The 10-byte form: 28 00 00 00 10 00 00 00 08 00 is a read of 8 blocks at block 0x1000. 0x2E
    // writes and then verifies, and is_write counts it as a write.
    case 0x28: case 0x2A: case 0x2F: case 0x2E:
      *lba = be(c, 2, 4);
      *count = static_cast<uint32_t>(be(c, 7, 2));
      return true;
    // The 12-byte form keeps the 4-byte address and widens the count to four bytes.
    case 0xA8: case 0xAA: case 0xAF:
      *lba = be(c, 2, 4);
      *count = static_cast<uint32_t>(be(c, 6, 4));
      return true;
    // The 16-byte form is the one that reaches blocks past the 32-bit range, with its 8-byte
    // address.
    case 0x88: case 0x8A: case 0x8F: case 0x8E:
      *lba = be(c, 2, 8);
      *count = static_cast<uint32_t>(be(c, 10, 4));
      return true;
    default:
      return false;
  }
}

// A VPD page: its header, then for page 0 the pages listed, for page 0x80
// the serial number, for any other page what `fill` writes (false: the
// target has no such page, and nothing is returned).
template <typename Fill>
std::optional<std::vector<uint8_t>> vpd_page(uint8_t code, std::initializer_list<uint8_t> pages,
                                             const std::string& serial, Fill fill) {
  std::vector<uint8_t> p(4, 0);
  p[1] = code;
  // Pages 0x00 and 0x80 are answered here whatever the list says. For the rest the list is
  // searched first, and `fill` runs only for a code found in it, so `fill` needs no case for a
  // page the target does not list.
  if (code == 0x00)
    p.insert(p.end(), pages.begin(), pages.end());
  else if (code == 0x80)
    put_text(p, 4, serial, 20);
  else if (std::find(pages.begin(), pages.end(), code) == pages.end() || !fill(p))
    return std::nullopt;
  // The length counts what follows the 4-byte header, so it can be set only after the body is in
  // place: a page 0 that lists five pages is 9 bytes long and says 5.
  put_be(p, 2, p.size() - 4, 2);
  return p;
}

// VERIFY's byte check (BYTCHK, byte 1 bits 2:1: 01b each block against its
// own data, 11b every block against the one block sent): the offset in the
// data of the first byte that differs, or -1 when every block matches; -2
// when the data are too short for it or the field is the reserved 10b.
int64_t byte_check(Medium& m, uint64_t lba, uint32_t count, uint8_t bytchk, std::span<const uint8_t> out) {
  const size_t bs = m.block_size();
  // Mode 01b needs a block of data per block checked, 11b needs a single block, and with a count
  // of 0 neither needs any data.
  if (bytchk == 2 || out.size() < (bytchk == 1 ? count * bs : count ? bs : 0)) return -2;
  std::vector<uint8_t> block(bs);
  for (uint32_t i = 0; i < count; ++i) {
    if (!m.read(lba + i, 1, block.data()).ok) return -2;
    // The result is an offset into the data sent, not into the disk. With 512-byte blocks, a
    // difference at byte 3 of the third block gives 2 * 512 + 3 = 1027 in mode 01b, but 3 in mode
    // 11b, where the same sent block serves every time.
    size_t at = bytchk == 1 ? i * bs : 0;
    for (size_t b = 0; b < bs; ++b)
      if (block[b] != out[at + b]) return static_cast<int64_t>(at + b);
  }
  return -1;
}

// Callers use these two lists to split what rw_range accepts: an opcode it knows that is in
// neither list is taken as a read. An opcode added to rw_range must therefore be added here too,
// unless it reads.
bool is_write(uint8_t op) { return op == 0x0A || op == 0x2A || op == 0xAA || op == 0x8A || op == 0x2E || op == 0x8E; }
bool is_verify(uint8_t op) { return op == 0x2F || op == 0xAF || op == 0x8F; }

// Eight bytes of header, whose first four hold the list length, then one 8-byte entry left at
// zero, which is LUN 0.
std::vector<uint8_t> report_luns() {
  std::vector<uint8_t> r(16, 0);
  r[3] = 8;  // one LUN, 0
  return r;
}

}  // namespace

// Builds sense in the descriptor format (0x72) or the fixed format (0x70, 18 bytes). Some callers
// patch or extend the result, so the byte positions used here matter to wrong_long_length and
// sanitize_sense as well.
std::vector<uint8_t> make_sense(bool descriptor, uint8_t key, uint8_t asc, uint8_t ascq, bool info_valid,
                                uint64_t info) {
  if (descriptor) {
    std::vector<uint8_t> s(8, 0);
    s[0] = 0x72;
    s[1] = key;
    s[2] = asc;
    s[3] = ascq;
    if (info_valid) {
      // The information descriptor: the full 64-bit block address.
      std::vector<uint8_t> d(12, 0);
      // Descriptor type 0, ten more bytes, and the valid bit in byte 2; the value itself fills
      // bytes 4 to 11.
      d[0] = 0x00;
      d[1] = 0x0A;
      d[2] = 0x80;
      for (int i = 0; i < 8; ++i) d[4 + i] = static_cast<uint8_t>(info >> (56 - 8 * i));
      s.insert(s.end(), d.begin(), d.end());
    }
    // The length of the descriptors after the 8-byte header: 0 without information, 12 with it.
    // Whoever appends another descriptor has to set it again.
    s[7] = static_cast<uint8_t>(s.size() - 8);
    return s;
  }
  std::vector<uint8_t> s(18, 0);
  // The fixed format has room for 32 bits of information. A larger value leaves the valid bit
  // clear, though its low half is still stored: block 0x100000010 gives byte 0 as 0x70 and bytes 3
  // to 6 as 00 00 00 10.
  s[0] = 0x70 | (info_valid && info <= 0xFFFFFFFFull ? 0x80 : 0);
  s[2] = key;
  if (info_valid) {
    uint32_t low = static_cast<uint32_t>(info);
    s[3] = static_cast<uint8_t>(low >> 24);
    s[4] = static_cast<uint8_t>(low >> 16);
    s[5] = static_cast<uint8_t>(low >> 8);
    s[6] = static_cast<uint8_t>(low);
  }
  // The bytes after byte 7: 18 - 8 = 10.
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

// ---------------------------------------------------------------------------

void SasTarget::set_latency(int64_t firmware_ns) {
  std::lock_guard lk(mu_);
  // A negative latency counts as none, so due_ns never falls before the time the mechanism gives.
  latency_ns_ = std::max<int64_t>(firmware_ns, 0);
}

int64_t SasTarget::latency() const {
  std::lock_guard lk(mu_);
  return latency_ns_;
}

// The moment a command that starts at `now` is done: the mechanism's part first, then the
// firmware's fixed latency. latency() takes mu_, so this must not be called with it held.
int64_t SasTarget::due_ns(int64_t now, std::span<const uint8_t> c) {
  return moved_ns(now, c) + latency();
}

int64_t SasTarget::moved_ns(int64_t now, std::span<const uint8_t> c) {
  Medium* m = medium();
  uint64_t lba;
  uint32_t count;
  // Only a block command on a medium whose mechanism takes time moves the clock on; for anything
  // else the answer is `now`. The order of the tests matters: rw_range looks at the first CDB
  // byte, and lba and count are set only when it returns true.
  if (!m || c.empty() || m->mechanism().instant() || !rw_range(c, &lba, &count)) return now;
  return m->mechanism().finish(now, lba, count, m->block_size());
}

std::vector<uint64_t> SasTarget::rewrites() const {
  std::lock_guard lk(mu_);
  return rewrites_;
}

// The answer of a target that does not override this: ILLEGAL REQUEST, INVALID COMMAND OPERATION
// CODE, and no bytes moved. SasDisk has its own version for reads and writes.
ScsiOutcome SasTarget::execute_in_place(std::span<const uint8_t>, Pieces, uint64_t, uint64_t* in_bytes) {
  *in_bytes = 0;
  ScsiOutcome o;
  o.status = kCheck;
  o.sense = make_sense(false, kIllegal, 0x20, 0x00);
  return o;
}

uint64_t SasTarget::commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

// Called while a command runs, with mu_ held, as is note_write.
void SasTarget::note_read_failure(uint64_t lba) { failed_reads_.insert(lba); }

// Moves every remembered failed block inside the written range to the list of rewrites. With
// failures at 10, 12 and 40, a write of 8 blocks at 10 lists 10 and 12 and leaves 40. A block
// moved once is not listed again unless it fails to read again.
void SasTarget::note_write(uint64_t lba, uint64_t count) {
  // The set is ordered, so the walk starts at the first failure not below lba and ends at the
  // first one past the range. It goes on from the iterator that erase returns, as the erased one
  // is no longer valid.
  for (auto it = failed_reads_.lower_bound(lba); it != failed_reads_.end() && *it < lba + count;) {
    rewrites_.push_back(*it);
    it = failed_reads_.erase(it);
  }
}

// ---------------------------------------------------------------------------
// SAS disk

SasDisk::SasDisk(Medium& medium, std::string serial, std::string model, uint64_t sas_address)
    : medium_(medium), serial_(std::move(serial)), model_(std::move(model)), sas_address_(sas_address) {
  // A sanitize the disk was running when the process last stopped goes on
  // once the disk has a clock again.
  if (auto* f = dynamic_cast<FileMedium*>(&medium_)) {
    // The revision of the firmware the disk last applied.
    firmware_file_ = f->path() + ".firmware";
    std::ifstream revision(firmware_file_);
    std::string applied;
    // A missing file makes getline fail and leaves the built-in revision. So does an empty line or
    // one longer than 8 characters.
    if (std::getline(revision, applied) && !applied.empty() && applied.size() <= 8) firmware_ = applied;
    sanitize_file_ = f->path() + ".sanitize";
    std::ifstream kept(sanitize_file_);
    int64_t elapsed = 0, duration = 0;
    // keep_sanitize_locked writes these two numbers. If either is missing or out of range, the
    // disk starts with no sanitize to resume.
    if (kept >> elapsed >> duration && duration > 0 && elapsed >= 0) {
      // Holds the time that has already passed, not the time that remains. It waits here until
      // set_clock can turn it into a start time; a negative value means there is nothing to
      // resume.
      sanitize_left_ns_ = elapsed;
      sanitize_setting_.duration_ns = duration;
    }
  }
}

void SasDisk::reset() {
  std::lock_guard lk(mu_);
  // The next command gets the unit attention, unless it is INQUIRY, REQUEST SENSE or REPORT LUNS,
  // which pass and leave it pending. Mode settings such as the write cache bit stay as they were.
  unit_attention_ = true;
}

bool SasDisk::descriptor_sense() const {
  std::lock_guard lk(mu_);
  return d_sense_;
}

bool SasDisk::write_cache() const {
  std::lock_guard lk(mu_);
  return write_cache_;
}

uint64_t SasDisk::syncs() const {
  std::lock_guard lk(mu_);
  return syncs_;
}

uint64_t SasDisk::formats() const {
  std::lock_guard lk(mu_);
  return formats_;
}

// ---------------------------------------------------------------------------
// Sanitize

SasDisk::~SasDisk() = default;

// A running sanitize keeps its end time, which was worked out when it began. Called before
// set_clock, this also replaces the duration read back from the kept file, and the resumed
// sanitize then runs by the new one.
void SasDisk::set_sanitize(const SanitizeSetting& setting) {
  std::lock_guard lk(mu_);
  sanitize_setting_ = setting;
}

SasDisk::SanitizeSetting SasDisk::sanitize_setting() const {
  std::lock_guard lk(mu_);
  return sanitize_setting_;
}

// More than a query: when the time of the sanitize is up, this call is what writes the zeros and
// ends it.
bool SasDisk::sanitizing() {
  std::lock_guard lk(mu_);
  return sanitize_running_locked();
}

uint64_t SasDisk::sanitizes() const {
  std::lock_guard lk(mu_);
  return sanitizes_;
}

void SasDisk::set_clock(const zkplat::Clock* clock) {
  std::lock_guard lk(mu_);
  // The clock is not owned and has to outlive its use here. It must be set before the lines below,
  // which ask now_ns() for the time.
  clock_ = clock;
  if (clock_ && sanitize_left_ns_ >= 0) {
    // The elapsed part counts: the sanitize goes on where it stood.
    sanitize_running_ = true;
    // The start is placed in the past by the time already spent. With 40 ns passed of 100 and a
    // clock at 1000, the sanitize starts at 960 and ends at 1060.
    sanitize_start_ns_ = now_ns() - sanitize_left_ns_;
    sanitize_end_ns_ = sanitize_start_ns_ + sanitize_setting_.duration_ns;
    // Marks the kept time as used, so that setting a clock a second time does not restart the
    // sanitize.
    sanitize_left_ns_ = -1;
  }
}

// Without a clock the time stands still at 0. That is why sanitize() gives a disk without a clock
// no duration: such a sanitize would never end.
int64_t SasDisk::now_ns() const { return clock_ ? clock_->now_ns() : 0; }

// WRITE BUFFER download and save: mode 5 the whole image, mode 7 a segment
// at the buffer offset. An image that is not valid ends INVALID FIELD IN
// PARAMETER LIST and changes nothing.
ScsiOutcome SasDisk::download(std::span<const uint8_t> c, std::span<const uint8_t> out) {
  const uint64_t offset = be(c, 3, 3), length = be(c, 6, 3);
  // Fewer bytes than the CDB states is an error of the CDB; bytes beyond the stated length are
  // left out of the image.
  if (out.size() < length) return check(kIllegal, 0x24, 0x00);
  std::span<const uint8_t> data = out.first(length);
  // execute sends only modes 5 and 7 here, so whatever is not 5 is a segment. The buffer offset
  // has a meaning for segments alone.
  DriveFirmwareDownload::Result r = (c[1] & 0x1F) == 0x05 ? download_.whole(data) : download_.segment(offset, data);
  if (r == DriveFirmwareDownload::Result::Refused) return check(kIllegal, 0x26, 0x00);
  // A result that is neither Refused nor Applied ends GOOD and leaves the revision alone. Only an
  // applied image changes what INQUIRY reports, and its revision is written to the file the
  // constructor reads.
  if (r == DriveFirmwareDownload::Result::Applied) {
    firmware_ = download_.revision();
    if (!firmware_file_.empty()) std::ofstream(firmware_file_, std::ios::trunc) << firmware_ << "\n";
  }
  return {};
}

std::string SasDisk::firmware() const {
  std::lock_guard lk(mu_);
  return firmware_;
}

void SasDisk::keep_sanitize_locked() {
  if (sanitize_file_.empty()) return;
  // The running flag alone decides whether the file is written or removed, so callers set or clear
  // the flag before they call this.
  if (!sanitize_running_) {
    std::remove(sanitize_file_.c_str());
    return;
  }
  std::ofstream kept(sanitize_file_, std::ios::trunc);
  // Stores durations, not clock readings, because the clock of the next process may start from
  // another value. A sanitize from 960 to 1060 seen at 1030 is kept as "70 100".
  kept << now_ns() - sanitize_start_ns_ << " " << sanitize_end_ns_ - sanitize_start_ns_ << "\n";
}

// Whether a sanitize is under way, with mu_ held. There is no timer behind it: the first call
// after the end time does the erasing, so any code that depends on the sanitize state must ask
// through here and not read the flag.
bool SasDisk::sanitize_running_locked() {
  if (!sanitize_running_) return false;
  if (now_ns() < sanitize_end_ns_) {
    // Each call while it runs refreshes the file, so a restart loses at most the time since the
    // last call.
    keep_sanitize_locked();
    return true;
  }
  // The zeros go out in pieces to keep the buffer small, the last one cut to what is left: 5000
  // blocks are written as 2048, 2048 and 904.
  const uint64_t piece = 2048;
  std::vector<uint8_t> zeros(piece * medium_.block_size(), 0);
  for (uint64_t at = 0; at < medium_.blocks(); at += piece)
    medium_.write(at, std::min(piece, medium_.blocks() - at), zeros.data());
  // Cleared after the zeros are written and before the call below, which removes the kept file
  // because it finds the flag clear.
  sanitize_running_ = false;
  keep_sanitize_locked();
  return false;
}

std::vector<uint8_t> SasDisk::sanitize_sense(bool descriptor) const {
  // At least 1, since it is the divisor below and a sanitize may have no duration.
  int64_t span = std::max<int64_t>(sanitize_end_ns_ - sanitize_start_ns_, 1);
  int64_t done = std::clamp<int64_t>(now_ns() - sanitize_start_ns_, 0, span);
  // Progress is a fraction of 65536 in a 16-bit field. Half done gives 32768, bytes 0x80 0x00;
  // fully done would give 65536, which does not fit, so it is held at 65535.
  uint32_t progress = static_cast<uint32_t>(std::min<int64_t>(done * 65536 / span, 65535));
  // NOT READY with the code for a sanitize in progress.
  std::vector<uint8_t> s = make_sense(descriptor, kNotReady, 0x04, 0x1B);
  if (descriptor) {
    // The sense-key specific descriptor with the progress indication.
    s.insert(s.end(), {0x02, 0x06, 0x00, 0x00, 0x80, static_cast<uint8_t>(progress >> 8),
                       static_cast<uint8_t>(progress), 0x00});
    // make_sense left the length at 0, as it had no descriptor to count; with the eight bytes just
    // added it becomes 8.
    s[7] = static_cast<uint8_t>(s.size() - 8);
  } else {
    // In fixed sense the sense-key specific field is bytes 15 to 17, inside the 18 bytes that
    // make_sense returns, so the length stays as it is.
    s[15] = 0x80;  // SKSV
    s[16] = static_cast<uint8_t>(progress >> 8);
    s[17] = static_cast<uint8_t>(progress);
  }
  return s;
}

ScsiOutcome SasDisk::sanitize(std::span<const uint8_t> c) {
  const uint8_t action = c[1] & 0x1F;
  const bool immediate = c[1] & 0x80;
  if (action == 0x1F) return {};  // exit failure mode: none to leave
  // Takes the block erase (2) and, when the setting allows it, the cryptographic erase (3).
  // report_opcodes tests the crypto setting in the same way, and the two should change together.
  if (action != 0x02 && !(action == 0x03 && sanitize_setting_.crypto)) return check(kIllegal, 0x24, 0x00);
  ++sanitizes_;
  // A sanitize counts as a format too, so formats() includes the sanitizes.
  ++formats_;
  sanitize_running_ = true;
  sanitize_start_ns_ = now_ns();
  // Without the IMMED bit or without a clock the end equals the start, and the call below then
  // finishes the erase before the command returns. With both, the command returns while the
  // sanitize runs for the set duration.
  sanitize_end_ns_ = sanitize_start_ns_ + (immediate && clock_ ? std::max<int64_t>(sanitize_setting_.duration_ns, 0) : 0);
  // Either completes the sanitize on the spot or writes the first progress file, which lets a
  // restart pick it up.
  if (!sanitize_running_locked()) return {};
  // With this setting the command that starts the sanitize is itself answered NOT READY, although
  // the sanitize has started and runs on.
  if (sanitize_setting_.check_at_start) return check(kNotReady, 0x04, 0x1B);
  return {};
}

// REPORT SUPPORTED OPERATION CODES: every command, or one (with its
// service action) and which CDB bits it takes.
ScsiOutcome SasDisk::report_opcodes(std::span<const uint8_t> c, std::vector<uint8_t>& in) {
  // An opcode outside this list is reported as not supported. The list is held apart from the
  // switch in execute, so a command added there has to be added here to be reported.
  static const uint8_t ops[] = {0x00, 0x03, 0x04, 0x07, 0x12, 0x15, 0x1A, 0x1B, 0x1D, 0x25, 0x28,
                                0x2A, 0x2F, 0x35, 0x3B, 0x3E, 0x3F, 0x41, 0x42, 0x48, 0x4D, 0x55,
                                0x5A, 0x88, 0x8A, 0x8F, 0x91, 0x93, 0x9E, 0xA0, 0xA3};
  // The opcode's group gives the CDB length: 0x12 has 6 bytes, 0x2A has 10, 0x8A has 16 and 0xA3
  // has 12.
  auto cdb_size = [](uint8_t o) { return o < 0x20 ? 6 : o < 0x60 ? 10 : o < 0xA0 ? 16 : 12; };
  const uint8_t options = c.size() > 2 ? c[2] & 0x07 : 0;
  // All commands: a 4-byte length, then an 8-byte descriptor per opcode with the CDB length in its
  // last two bytes. The 31 opcodes make 248 bytes, and the length field says 248, not 252.
  if (options == 0) {
    std::vector<uint8_t> d(4, 0);
    for (uint8_t o : ops) {
      std::vector<uint8_t> e(8, 0);
      e[0] = o;
      put_be(e, 6, cdb_size(o), 2);
      d.insert(d.end(), e.begin(), e.end());
    }
    put_be(d, 0, d.size() - 4, 4);
    in = std::move(d);
    return {};
  }
  // One command: option 1 names it by opcode alone, option 2 by opcode and service action.
  if ((options != 1 && options != 2) || c.size() < 6) return check(kIllegal, 0x24, 0x00);
  const uint8_t op = c[3];
  const uint16_t action = static_cast<uint16_t>(be(c, 4, 2));
  const bool listed = std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
  const bool has_actions = op == 0x48 || op == 0x9E || op == 0xA3;
  // An opcode with service actions must be asked for with option 2 and one without them with
  // option 1. An opcode that is not listed skips this test, so the asker is told that it is not
  // supported rather than refused.
  if (listed && has_actions != (options == 2)) return check(kIllegal, 0x24, 0x00);
  bool supported = listed;
  // For the three opcodes with service actions, being listed is not enough; the action decides.
  if (op == 0x48) supported = action == 0x02 || (action == 0x03 && sanitize_setting_.crypto);
  if (op == 0x9E) supported = action == 0x10;
  if (op == 0xA3) supported = action == 0x0C;
  std::vector<uint8_t> d(4, 0);
  // The support field: 3 for supported as the standard has it, 1 for not supported. In the second
  // case the answer ends after these four bytes.
  d[1] = supported ? 0x03 : 0x01;
  if (supported) {
    // The usage map has one byte per CDB byte, a set bit meaning that the bit is looked at. Byte 0
    // holds the opcode itself instead of a mask.
    std::vector<uint8_t> usage(static_cast<size_t>(cdb_size(op)), 0xFF);
    usage[0] = op;
    if (op == 0x48)  // IMMED and the service action
      usage = {0x48, static_cast<uint8_t>(0x80 | action), 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x07};
    else if (has_actions)
      usage[1] = static_cast<uint8_t>(action);
    put_be(d, 2, usage.size(), 2);
    d.insert(d.end(), usage.begin(), usage.end());
  }
  in = std::move(d);
  return {};
}

// Ends a command in CHECK CONDITION, in the sense format that the control mode page currently
// selects through d_sense_. It reads that flag without locking, so mu_ must be held.
ScsiOutcome SasDisk::check(uint8_t key, uint8_t asc, uint8_t ascq, bool info_valid, uint64_t info) const {
  ScsiOutcome o;
  o.status = kCheck;
  o.sense = make_sense(d_sense_, key, asc, ascq, info_valid, info);
  return o;
}

ScsiOutcome SasDisk::read(uint64_t lba, uint32_t count, std::vector<uint8_t>& in) {
  // Tested before the buffer is sized, so a count beyond the disk allocates nothing. Comparing
  // count with blocks - lba, once lba is known to be in range, avoids lba + count, which could
  // wrap around.
  if (lba > medium_.blocks() || count > medium_.blocks() - lba) return check(kIllegal, 0x21, 0x00);
  in.assign(static_cast<size_t>(count) * medium_.block_size(), 0);
  std::span<uint8_t> all(in);
  uint64_t bytes = 0;
  ScsiOutcome o = read(lba, count, Pieces(&all, 1), &bytes);
  // After a failed read only the blocks before the bad one remain in the answer.
  in.resize(bytes);
  return o;
}

ScsiOutcome SasDisk::read(uint64_t lba, uint32_t count, Pieces to, uint64_t* bytes) {
  uint32_t bs = medium_.block_size();
  *bytes = 0;
  // Tested again because execute_in_place calls this overload directly.
  if (lba > medium_.blocks() || count > medium_.blocks() - lba) return check(kIllegal, 0x21, 0x00);
  // When the medium fails, the blocks before the bad one still count as delivered: a read of 8
  // blocks at 100 that fails at 103 gives 3 * 512 = 1536 bytes with 512-byte blocks.
  IoResult r = medium_.read(lba, count, to);
  *bytes = (r.ok ? count : r.bad_lba - lba) * bs;
  if (!r.ok) {
    // Remembered so that note_write can tell when the host writes this block again. The sense
    // carries the same address in its information field.
    note_read_failure(r.bad_lba);
    return check(kMedium, 0x11, 0x00, true, r.bad_lba);
  }
  return {};
}

ScsiOutcome SasDisk::write(uint64_t lba, uint32_t count, std::span<const uint8_t> out) {
  // The medium only reads from the host's bytes.
  std::span<uint8_t> all(const_cast<uint8_t*>(out.data()), out.size());
  return write(lba, count, Pieces(&all, 1), out.size());
}

ScsiOutcome SasDisk::write(uint64_t lba, uint32_t count, Pieces from, uint64_t offered) {
  uint32_t bs = medium_.block_size();
  if (lba > medium_.blocks() || count > medium_.blocks() - lba) return check(kIllegal, 0x21, 0x00);
  // The product is made in 64 bits, since a 32-bit count times the block size can pass 32 bits.
  // Bytes offered beyond it are not an error.
  if (offered < static_cast<uint64_t>(count) * bs) return check(kIllegal, 0x24, 0x00);
  // Comes before the medium is written, so a rewrite is listed even when the write itself then
  // fails.
  note_write(lba, count);
  IoResult r = medium_.write(lba, count, from);
  if (!r.ok) return check(kMedium, 0x0C, 0x00, true, r.bad_lba);
  return {};
}

ScsiOutcome SasDisk::verify(uint64_t lba, uint32_t count) {
  if (lba > medium_.blocks() || count > medium_.blocks() - lba) return check(kIllegal, 0x21, 0x00);
  // Verifying is reading and dropping the data, 64 blocks at a time, so the memory used does not
  // grow with the count: 150 blocks are read as 64, 64 and 22.
  std::vector<uint8_t> scratch(static_cast<size_t>(medium_.block_size()) * 64);
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min<uint64_t>(64, count - done);
    IoResult r = medium_.read(lba + done, n, scratch.data());
    if (!r.ok) {
      note_read_failure(r.bad_lba);
      return check(kMedium, 0x11, 0x00, true, r.bad_lba);
    }
    done += n;
  }
  return {};
}

ScsiOutcome SasDisk::inquiry(std::span<const uint8_t> c, std::vector<uint8_t>& in) {
  if (c[1] & 1) {
    // The bit tested above asks for a vital product data page instead of the standard data. The
    // list is both what page 0 reports and what vpd_page lets through to the function below, so a
    // new page needs an entry here and a case there.
    auto page = vpd_page(c[2], {0x00, 0x80, 0x83, 0xB1, 0xD0}, serial_, [&](std::vector<uint8_t>& p) {
      switch (c[2]) {
        case 0x83: {
          // NAA logical unit name, then the target port's SAS address.
          uint64_t lu = 0x5000C50000000000ull | (sas_address_ & 0xFFFFFFFFFFull);
          // Each designator has four bytes of header and eight of address. The unit name keeps the
          // low 40 bits of the SAS address under a fixed prefix: address 0x5001112233445566 gives
          // the name 0x5000C52233445566.
          std::vector<uint8_t> d = {0x01, 0x03, 0x00, 0x08};
          put_be(d, 4, lu, 8);
          // 0x61 says that the protocol is SAS and the value binary; 0x93 says that the protocol
          // field is valid and that this NAA address belongs to the target port rather than to the
          // logical unit.
          std::vector<uint8_t> t = {0x61, 0x93, 0x00, 0x08};
          put_be(t, 4, sas_address_, 8);
          p.insert(p.end(), d.begin(), d.end());
          p.insert(p.end(), t.begin(), t.end());
          break;
        }
        case 0xB1:
          p.resize(64, 0);
          put_be(p, 4, 10000, 2);  // rotation rate
          p[7] = 0x03;             // 2.5-inch form factor
          break;
        case 0xD0:
          // The maker's page: its firmware build and the drive's own date.
          p.resize(36, 0);
          put_text(p, 4, "ZK01", 4);
          put_text(p, 8, "20260101", 8);
          break;
      }
      return true;
    });
    if (!page) return check(kIllegal, 0x24, 0x00);
    in = std::move(*page);
    return {};
  }
  // A page code without the page bit is a contradiction in the CDB and is refused.
  if (c[2]) return check(kIllegal, 0x24, 0x00);
  std::vector<uint8_t> d(96, 0);
  d[0] = 0x00;
  d[2] = 0x06;  // SPC-4
  d[3] = 0x12;
  // Counts the bytes after byte 4: 96 - 5 = 91.
  d[4] = static_cast<uint8_t>(d.size() - 5);
  d[6] = 0x10;  // multi-port
  d[7] = 0x02;  // command queuing
  put_text(d, 8, vendor_, 8);
  put_text(d, 16, model_, 16);
  // The field has four characters while firmware_ may have eight, so only the first four are seen
  // here.
  put_text(d, 32, firmware_, 4);
  put_text(d, 36, serial_, 20);
  in = std::move(d);
  return {};
}

// Builds a page from the disk's state, or returns nothing when the disk lacks the page. A page has
// the same size for every `control`, and mode_select relies on that: it takes the size of the
// changeable form as the length the host must send.
std::vector<uint8_t> SasDisk::mode_page(uint8_t page, int control) const {
  // control 0 current, 1 changeable, 2 default, 3 saved.
  bool changeable = control == 1;
  bool defaults = control == 2;
  std::vector<uint8_t> p;
  switch (page) {
    case 0x01:
      p.assign(12, 0);
      p[2] = changeable ? 0xC0 : 0x80;  // AWRE (and ARRE changeable)
      p[3] = changeable ? 0 : 24;       // read retry count
      p[8] = changeable ? 0 : 24;       // write retry count
      break;
    case 0x04:
      p.assign(24, 0);
      if (!changeable) {
        // Cylinders for 255 heads and 63 sectors, held to the 24-bit field: 1,000,000,000 blocks
        // give 62,247.
        put_be(p, 2, std::min<uint64_t>(medium_.blocks() / 255 / 63, 0xFFFFFF), 3);
        p[5] = 255;
        put_be(p, 20, 10000, 2);
      }
      break;
    case 0x08:
      p.assign(20, 0);
      // The write cache is on by default, so the default value shows the bit whatever write_cache_
      // now says.
      p[2] = changeable ? 0x04 : (defaults || write_cache_) ? 0x04 : 0x00;
      break;
    case 0x0A:
      p.assign(12, 0);
      // Bit 0x04 is D_SENSE. mode_select stores it in d_sense_, and check() then uses it for the
      // sense of every later error.
      p[2] = changeable ? 0x04 : (d_sense_ && !defaults ? 0x04 : 0x00);
      p[3] = changeable ? 0 : 0x10;  // unrestricted reordering
      break;
    case 0x18:
      // set_protocol_page can take this page away. Being empty, it then drops out of the all-pages
      // answer and is refused when asked for by itself.
      if (!protocol_page_) return {};
      p.assign(8, 0);
      // SAS protocol; bit 4 transport layer retries.
      p[2] = changeable ? 0x10 : static_cast<uint8_t>(0x06 | (tlr_ && !defaults ? 0x10 : 0x00));
      break;
    case 0x19:
      p.assign(16, 0);
      p[2] = changeable ? 0 : 0x06;
      if (!changeable) put_be(p, 4, 2000, 2);  // I_T nexus loss time
      break;
    case 0x1C:
      p.assign(12, 0);
      p[2] = changeable ? 0x8C : 0x00;
      // The low four bits are the reporting method, which mode_select keeps in iec_mrie_; the
      // default is 6.
      p[3] = changeable ? 0x0F : (defaults ? 6 : iec_mrie_);
      break;
    default:
      return {};
  }
  p[0] = page;
  p[1] = static_cast<uint8_t>(p.size() - 2);
  return p;
}

std::vector<uint8_t> SasDisk::mode_subpage(uint8_t page, uint8_t subpage, int control) const {
  if (page != 0x19 || subpage != 0x01) return {};
  // Eight bytes of head, then a 48-byte descriptor per phy. Nothing in it
  // is changeable. Phy 0 is the port the disk is reached through; the
  // second port's address differs in its lowest bits, as on a dual-port
  // disk, and has no link.
  constexpr size_t kPhys = 2, kDescriptor = 48;
  std::vector<uint8_t> p(8 + kPhys * kDescriptor, 0);
  p[0] = 0x40 | page;  // SPF
  p[1] = subpage;
  put_be(p, 2, p.size() - 4, 2);
  // The changeable form is all zeros after the head but has the full 8 + 2 * 48 = 104 bytes, which
  // mode_select needs to check the length sent.
  if (control == 1) return p;
  p[5] = 0x06;  // SAS
  p[7] = kPhys;
  for (size_t phy = 0; phy < kPhys; ++phy) {
    size_t d = 8 + phy * kDescriptor;
    p[d + 1] = static_cast<uint8_t>(phy);
    p[d + 5] = phy == 0 ? 0x0A : 0x00;  // negotiated logical link rate: 6 Gbit/s, or unknown
    p[d + 7] = 0x08;                    // SSP target port
    // Phy 0 carries the disk's own address. For phy 1 the lowest bit is flipped, so an address
    // ending in 50 becomes one ending in 51.
    put_be(p, d + 8, sas_address_ ^ phy, 8);
    p[d + 32] = 0x88;  // programmed and hardware minimum: 1.5 Gbit/s
    p[d + 33] = 0xAA;  // programmed and hardware maximum: 6 Gbit/s
  }
  return p;
}

ScsiOutcome SasDisk::mode_sense(std::span<const uint8_t> c, std::vector<uint8_t>& in) {
  bool ten = c[0] == 0x5A;
  // Byte 2 holds two things: the page code in the low six bits and, in the top two, which values
  // are wanted.
  uint8_t page = c[2] & 0x3F;
  uint8_t subpage = c[3];
  int control = c[2] >> 6;
  if (control == 3) control = 0;  // saved values are the current ones
  std::vector<uint8_t> pages;
  auto add = [&](const std::vector<uint8_t>& b) { pages.insert(pages.end(), b.begin(), b.end()); };
  if (page == 0x3F) {
    // Subpage 0: the pages alone; 0xFF: the pages and their subpages.
    if (subpage != 0x00 && subpage != 0xFF) return check(kIllegal, 0x24, 0x00);
    for (uint8_t p : {0x01, 0x04, 0x08, 0x0A, 0x18, 0x19, 0x1C}) {
      add(mode_page(p, control));  // a page the disk lacks is empty
      if (subpage == 0xFF && p == 0x19) add(mode_subpage(p, 0x01, control));
    }
  } else if (subpage == 0x00) {
    pages = mode_page(page, control);
    if (pages.empty()) return check(kIllegal, 0x24, 0x00);
  } else if (subpage == 0xFF) {
    pages = mode_page(page, control);
    if (pages.empty()) return check(kIllegal, 0x24, 0x00);
    add(mode_subpage(page, 0x01, control));
  } else {
    pages = mode_subpage(page, subpage, control);
    // A subpage the disk does not have is a field of the CDB it refuses.
    if (pages.empty()) return check(kIllegal, 0x24, 0x00);
  }
  bool dbd = c[1] & 0x08;
  std::vector<uint8_t> bd;
  // The DBD bit leaves the block descriptor out, and the header then gives its length as 0.
  if (!dbd) {
    bd.assign(8, 0);
    // A disk with more blocks than 32 bits can hold reports the largest value.
    put_be(bd, 0, std::min<uint64_t>(medium_.blocks(), 0xFFFFFFFF), 4);
    put_be(bd, 4, medium_.block_size(), 4);
  }
  std::vector<uint8_t> h(ten ? 8 : 4, 0);
  if (ten) {
    put_be(h, 6, bd.size(), 2);
  } else {
    h[3] = static_cast<uint8_t>(bd.size());
  }
  h.insert(h.end(), bd.begin(), bd.end());
  h.insert(h.end(), pages.begin(), pages.end());
  // Neither length counts its own field. Caching page 0x08 with a block descriptor takes 4 + 8 +
  // 20 = 32 bytes in the 6-byte form, which says 31; with the 8-byte header it takes 36 bytes and
  // says 34.
  if (ten)
    put_be(h, 0, h.size() - 2, 2);
  else
    h[0] = static_cast<uint8_t>(h.size() - 1);
  in = std::move(h);
  return {};
}

ScsiOutcome SasDisk::mode_select(std::span<const uint8_t> c, std::span<const uint8_t> out) {
  bool ten = c[0] == 0x55;
  size_t hdr = ten ? 8 : 4;
  // An empty parameter list is allowed and changes nothing. One that ends inside the header is a
  // parameter list length error.
  if (out.size() < hdr) return out.empty() ? ScsiOutcome{} : check(kIllegal, 0x1A, 0x00);
  size_t bdl = ten ? be(out, 6, 2) : out[3];
  // Block descriptors are stepped over without being read, so the block size cannot be changed
  // here.
  size_t at = hdr + bdl;
  while (at + 2 <= out.size()) {
    uint8_t page = out[at] & 0x3F;
    const bool spf = out[at] & 0x40;
    if (spf && at + 4 > out.size()) return check(kIllegal, 0x1A, 0x00);
    // The full length of the page with its head, four bytes for a subpage and two otherwise. A
    // caching page says 18 and takes 20 bytes.
    size_t len = spf ? be(out, at + 2, 2) + 4u : out[at + 1] + 2u;
    if (at + len > out.size()) return check(kIllegal, 0x1A, 0x00);
    // A subpage holds nothing the disk lets change.
    std::vector<uint8_t> mask = spf ? mode_subpage(page, out[at + 1], 1) : mode_page(page, 1);
    // A page the disk lacks, or one of another length than the disk's own, is an invalid field in
    // the parameter list. The sizes accepted are all at least 8 bytes, so the reads at offsets 2
    // and 3 below stay inside the page.
    if (mask.empty() || len != mask.size()) return check(kIllegal, 0x26, 0x00);
    // Pages take effect one after another, so an error in a later page leaves the earlier ones
    // changed. Only the fields picked out here are kept; differences in the other bits are passed
    // over, unlike in SataTarget::mode_select.
    switch (page) {
      case 0x08: write_cache_ = out[at + 2] & 0x04; break;
      case 0x0A: d_sense_ = out[at + 2] & 0x04; break;
      case 0x1C: iec_mrie_ = out[at + 3] & 0x0F; break;
      case 0x18: tlr_ = out[at + 2] & 0x10; break;
      default: break;
    }
    at += len;
  }
  return {};
}

ScsiOutcome SasDisk::log_sense(std::span<const uint8_t> c, std::vector<uint8_t>& in) {
  uint8_t page = c[2] & 0x3F;
  std::vector<uint8_t> p(4, 0);
  p[0] = page;
  switch (page) {
    case 0x00:
      for (uint8_t pg : {0x00, 0x0D, 0x0F, 0x2F}) p.push_back(pg);
      break;
    case 0x0D:  // temperature: now and the reference
      // Each parameter is a 2-byte code, a control byte, a length and then the value: code 0 holds
      // 35 degrees, code 1 holds 60.
      p.insert(p.end(), {0x00, 0x00, 0x03, 0x02, 0x00, 35, 0x00, 0x01, 0x03, 0x02, 0x00, 60});
      break;
    case 0x2F:  // informational exceptions: none
      p.insert(p.end(), {0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 35});
      break;
    default:
      return check(kIllegal, 0x24, 0x00);
  }
  put_be(p, 2, p.size() - 4, 2);
  in = std::move(p);
  return {};
}

// Gives the answer to a command that may not run now, or nothing when it may. Both execute methods
// of the disk call it before they look at the command, and must return the answer they get.
std::optional<ScsiOutcome> SasDisk::held_off_locked(std::span<const uint8_t> c, std::vector<uint8_t>& in) {
  uint8_t op = c[0];
  // Reported once, then cleared. It comes before the sanitize test, so after a reset the first
  // command that can take it learns of the reset even while the disk is erasing.
  if (unit_attention_ && op != 0x12 && op != 0x03 && op != 0xA0) {
    unit_attention_ = false;
    return check(kUnitAttention, 0x29, 0x00);
  }
  // A sanitize under way: the disk answers who it is and how far it got.
  if (sanitize_running_locked()) {
    if (op == 0x12) return inquiry(c, in);
    if (op == 0xA0) {
      in = report_luns();
      return ScsiOutcome{};
    }
    if (op == 0x03) {
      in = sanitize_sense(c[1] & 1);
      return ScsiOutcome{};
    }
    return check(kNotReady, 0x04, 0x1B);
  }
  return std::nullopt;
}

// Tells the caller how many bytes a command moves and in which direction, so that it can offer its
// own memory to execute_in_place. Verifies and everything that is not a block command give 0 and
// go through execute.
uint64_t SasDisk::in_place_bytes(std::span<const uint8_t> c, bool* write) const {
  uint64_t lba;
  uint32_t count;
  *write = false;
  if (c.empty() || !rw_range(c, &lba, &count) || is_verify(c[0])) return 0;
  *write = is_write(c[0]);
  return static_cast<uint64_t>(count) * medium_.block_size();
}

ScsiOutcome SasDisk::execute_in_place(std::span<const uint8_t> c, Pieces data, uint64_t offered,
                                      uint64_t* in_bytes) {
  std::lock_guard lk(mu_);
  ++commands_;
  *in_bytes = 0;
  std::vector<uint8_t> none;  // a read or write is never answered with data while held off
  if (auto held = held_off_locked(c, none)) return *held;
  uint64_t lba;
  uint32_t count;
  rw_range(c, &lba, &count);
  // Verifies are kept away by in_place_bytes, so what is not a write is a read.
  if (!is_write(c[0])) return read(lba, count, data, in_bytes);
  ScsiOutcome o = write(lba, count, data, offered);
  // WRITE AND VERIFY (10): the blocks are read back only when the write has succeeded, so a write
  // error is not covered by a later one.
  if (o.status == kGood && c[0] == 0x2E) return verify(lba, count);
  return o;
}

ScsiOutcome SasDisk::execute(std::span<const uint8_t> c, std::span<const uint8_t> out, std::vector<uint8_t>& in,
                             uint32_t) {
  std::lock_guard lk(mu_);
  ++commands_;
  in.clear();
  // Must come first, as everything after it reads the opcode in byte 0.
  if (c.empty()) return check(kIllegal, 0x20, 0x00);
  AllocationCut cut(c, in);
  uint8_t op = c[0];
  if (auto held = held_off_locked(c, in)) return *held;
  uint64_t lba;
  uint32_t count;
  if (rw_range(c, &lba, &count)) {
    if (is_verify(op)) {
      ScsiOutcome o = verify(lba, count);
      uint8_t bytchk = (c[1] >> 1) & 0x03;
      // The blocks must be readable before they are compared. Without BYTCHK that was the whole
      // command.
      if (o.status != kGood || !bytchk) return o;
      int64_t at = byte_check(medium_, lba, count, bytchk, out);
      if (at == -2) return check(kIllegal, 0x24, 0x00);
      // MISCOMPARE, with the offset of the first differing byte in the information field, not a
      // block address.
      if (at >= 0) return check(kMiscompare, 0x1D, 0x00, true, static_cast<uint64_t>(at));
      return o;
    }
    if (is_write(op)) {
      ScsiOutcome o = write(lba, count, out);
      if (o.status == kGood && op == 0x2E) return verify(lba, count);
      return o;
    }
    return read(lba, count, in);
  }
  const uint32_t bs = medium_.block_size();
  switch (op) {
    case 0x1B:  // START STOP UNIT: a start takes the spin-up time
      // A busy wait of the drive's own: firmware time moves on while the
      // command is out, as it would while the platters spin up.
      if ((c.size() > 4 && (c[4] & 1)) && spin_up_ns_ > 0 && clock_)
        const_cast<zkplat::Clock*>(clock_)->advance(spin_up_ns_);
      return {};
    case 0x37: {  // READ DEFECT DATA (10): the grown list, zero entries
      // Each entry takes 8 bytes, left at zero: 3 defects give 4 + 24 = 28 bytes. set_defects
      // limits the number so that the length fits its two bytes.
      std::vector<uint8_t> d(4 + 8 * static_cast<size_t>(defects_), 0);
      // The list format the host asked for is echoed back as the one delivered.
      d[1] = c[2] & 0x1F;
      put_be(d, 2, 8 * static_cast<uint64_t>(defects_), 2);
      in = std::move(d);
      return {};
    }
    case 0x4C: {  // LOG SELECT: the application client page is kept
      if (out.size() < 4 || (out[0] & 0x3F) != 0x0F) return check(kIllegal, 0x26, 0x00);
      // The list sent replaces the kept one whole; nothing is merged.
      log_select_.assign(out.begin(), out.end());
      ++log_selects_;
      return {};
    }
    case 0x00:  // TEST UNIT READY
    case 0x1D:  // SEND DIAGNOSTIC
      // A disk that gets this far is ready, since a unit attention or a sanitize has already been
      // answered by held_off_locked.
      return {};
    case 0x03: {  // REQUEST SENSE
      in = make_sense(c[1] & 1, kNoSense, 0, 0);
      return {};
    }
    case 0x04:  // FORMAT UNIT
      // Counted and nothing more: the medium's data stays as it is.
      ++formats_;
      return {};
    case 0x07: {  // REASSIGN BLOCKS: the listed blocks get fresh sectors
      // The list length stated in bytes 2 and 3 of the header; less than a header counts as an
      // empty list.
      size_t n = out.size() >= 4 ? be(out, 2, 2) : 0;
      bool long_lba = c[1] & 0x02;
      size_t w = long_lba ? 8 : 4;
      // An entry must lie inside both the stated length and the bytes that came. With 4-byte
      // addresses a length of 8 names two blocks; an incomplete entry at the end is skipped.
      for (size_t i = 0; i + w <= n && 4 + i + w <= out.size(); i += w) {
        uint64_t b = be(out, 4 + i, w);
        if (b >= medium_.blocks()) return check(kIllegal, 0x21, 0x00);
        std::vector<uint8_t> keep(bs, 0);
        medium_.read(b, 1, keep.data());  // whatever still reads
        // Writing the block back gives it a fresh sector, so it is noted like a host write and a
        // failed read of it moves to the rewrites.
        note_write(b, 1);
        medium_.write(b, 1, keep.data());
      }
      return {};
    }
    case 0x12:
      return inquiry(c, in);
    case 0x15: case 0x55:
      return mode_select(c, out);
    case 0x1A: case 0x5A:
      return mode_sense(c, in);
    case 0x25: {  // READ CAPACITY (10)
      std::vector<uint8_t> d(8, 0);
      // The address of the last block, not the number of blocks. All ones tells the host to ask
      // with READ CAPACITY (16).
      put_be(d, 0, std::min<uint64_t>(medium_.blocks() - 1, 0xFFFFFFFF), 4);
      put_be(d, 4, bs, 4);
      in = std::move(d);
      return {};
    }
    case 0x9E:
      if ((c[1] & 0x1F) == 0x10) {  // READ CAPACITY (16)
        std::vector<uint8_t> d(32, 0);
        put_be(d, 0, medium_.blocks() - 1, 8);
        put_be(d, 8, bs, 4);
        // Logical block provisioning on (LBPME), and an unmapped block reads
        // zeros (LBPRZ): UNMAP below takes blocks back and they read zeros.
        d[14] = 0xC0;
        in = std::move(d);
        return {};
      }
      return check(kIllegal, 0x20, 0x00);
    case 0x35: case 0x91:  // SYNCHRONIZE CACHE
      // Writes go straight to the medium, so there is no cached data to flush and the command is
      // only counted.
      ++syncs_;
      return {};
    case 0x3B:  // WRITE BUFFER
      // Modes 5 and 7 download firmware. Any other mode stores the bytes sent, replacing what was
      // stored before.
      if ((c[1] & 0x1F) == 0x05 || (c[1] & 0x1F) == 0x07) return download(c, out);
      write_buffer_.assign(out.begin(), out.end());
      return {};
    case 0x3E: {  // READ LONG (10): the block and its check bytes
      uint64_t b = be(c, 2, 4);
      if (b >= medium_.blocks()) return check(kIllegal, 0x21, 0x00);
      uint32_t len = static_cast<uint32_t>(be(c, 7, 2));
      if (len != bs + kCheckBytes) return wrong_long_length(len, bs, d_sense_);
      ScsiOutcome o = read(b, 1, in);
      if (o.status) return o;
      // The sum covers only the first bs bytes, so the check bytes already appended do not affect
      // the next one. The data pointer is fetched anew for each byte because push_back may move
      // the buffer.
      for (uint32_t i = 0; i < kCheckBytes; ++i) in.push_back(check_byte(in.data(), bs, i));
      return o;
    }
    case 0x3F: {  // WRITE LONG (10); WR_UNCOR makes the block unreadable
      uint64_t b = be(c, 2, 4);
      if (b >= medium_.blocks()) return check(kIllegal, 0x21, 0x00);
      // Nothing is written in this form: the block is made to fail its reads, whatever data came
      // along.
      if (c[1] & 0x40) {
        medium_.inject(b, 1, Medium::Fault::ReadErrorUntilWritten);
        return {};
      }
      // The long block: its data is written, and check bytes that do not
      // match it leave the block unreadable until it is written again.
      uint32_t len = static_cast<uint32_t>(be(c, 7, 2));
      if (len != bs + kCheckBytes) return wrong_long_length(len, bs, d_sense_);
      if (out.size() < len) return check(kIllegal, 0x24, 0x00);
      // The data goes in before the check bytes are compared. A fault that lasts until the block
      // is written has to be injected after this write, or the write would lift it.
      ScsiOutcome o = write(b, 1, out.first(bs));
      if (o.status) return o;
      for (uint32_t i = 0; i < kCheckBytes; ++i)
        if (out[bs + i] != check_byte(out.data(), bs, i)) {
          medium_.inject(b, 1, Medium::Fault::ReadErrorUntilWritten);
          break;
        }
      return o;
    }
    case 0x41: case 0x93: {  // WRITE SAME
      uint64_t b = op == 0x41 ? be(c, 2, 4) : be(c, 2, 8);
      uint32_t n = static_cast<uint32_t>(op == 0x41 ? be(c, 7, 2) : be(c, 10, 4));
      if (b > medium_.blocks() || n > medium_.blocks() - b) return check(kIllegal, 0x21, 0x00);
      std::vector<uint8_t> block(bs, 0);
      // With the UNMAP bit the sent block is ignored and zeros are written, which matches what an
      // unmapped block reads. Zeros are also used when less than one block was sent.
      if (!(c[1] & 0x08) && out.size() >= bs) std::copy_n(out.begin(), bs, block.begin());
      note_write(b, n);
      for (uint32_t i = 0; i < n; ++i)
        if (!medium_.write(b + i, 1, block.data()).ok) return check(kMedium, 0x0C, 0x00, true, b + i);
      return {};
    }
    case 0x42: {  // UNMAP: the blocks read zeros
      std::vector<uint8_t> zero(bs, 0);
      // After an 8-byte header come 16-byte descriptors: an 8-byte address, a 4-byte count and
      // four bytes not read. Ranges are handled in order, so those before one that is out of range
      // are already zeroed.
      for (size_t at = 8; at + 16 <= out.size(); at += 16) {
        uint64_t b = be(out, at, 8);
        uint32_t n = static_cast<uint32_t>(be(out, at + 8, 4));
        if (b > medium_.blocks() || n > medium_.blocks() - b) return check(kIllegal, 0x21, 0x00);
        for (uint32_t i = 0; i < n; ++i) medium_.write(b + i, 1, zero.data());
      }
      return {};
    }
    case 0x48:
      return sanitize(c);
    case 0x4D:
      return log_sense(c, in);
    case 0xA0:
      in = report_luns();
      return {};
    case 0xA3:
      if ((c[1] & 0x1F) == 0x0C) return report_opcodes(c, in);
      return check(kIllegal, 0x20, 0x00);
    default:
      return check(kIllegal, 0x20, 0x00);
  }
  (void)kRecovered;
  (void)kNotReady;
  (void)kAborted;
}

// ---------------------------------------------------------------------------
// SATA behind the adapter

SataTarget::SataTarget(std::shared_ptr<SataDrive> drive) : drive_(std::move(drive)) {}

void SataTarget::reset() { drive_->reset(); }
Medium* SataTarget::medium() { return &drive_->medium(); }
std::string SataTarget::model() const { return drive_->identity().model; }
std::string SataTarget::serial() const { return drive_->identity().serial; }

std::vector<uint8_t> SataTarget::identify() const { return identify_bytes(drive_->identify()); }

// The drive's signature as a Register Device to Host frame, type 0x34. VPD page 0x89 carries it to
// the host.
std::vector<uint8_t> SataTarget::initial_fis() const {
  ata::Registers s = drive_->signature();
  std::vector<uint8_t> f(20, 0);
  f[0] = 0x34;
  f[2] = s.status;
  f[3] = s.error;
  f[4] = static_cast<uint8_t>(s.lba);
  f[5] = static_cast<uint8_t>(s.lba >> 8);
  f[6] = static_cast<uint8_t>(s.lba >> 16);
  f[7] = s.device;
  f[12] = static_cast<uint8_t>(s.count);
  return f;
}

// Runs one ATA command and turns its registers into a SCSI outcome. The count is cut to 16 bits,
// so callers pass 0 for 65,536 blocks. It may note a failed read, so mu_ must be held.
ScsiOutcome SataTarget::ata(uint8_t command, uint64_t lba, uint32_t count, std::span<const uint8_t> out,
                            std::vector<uint8_t>& in, uint16_t features) {
  SataCommand sc;
  sc.tf.command = command;
  sc.tf.lba = lba;
  sc.tf.count = static_cast<uint16_t>(count);
  sc.tf.features = features;
  // The LBA bit: the address is a block number.
  sc.tf.device = 0x40;
  Result r = drive_->execute(sc, out, in);
  // With the error bit clear the command was good and the error register is not looked at.
  if (!(r.regs.status & ata::kErr)) return {};
  ScsiOutcome o;
  o.status = kCheck;
  // An uncorrectable read is a medium error with the failing address, remembered as on the SAS
  // disk. An address not found is a medium error of another code, and the rest becomes ABORTED
  // COMMAND. The sense is always in fixed format, as this target's control page says.
  if (r.regs.error & ata::kUnc) {
    note_read_failure(r.regs.lba);
    o.sense = make_sense(false, kMedium, 0x11, 0x00, true, r.regs.lba);
  } else if (r.regs.error & ata::kIdnf) {
    o.sense = make_sense(false, kMedium, 0x14, 0x01, true, r.regs.lba);
  } else {
    o.sense = make_sense(false, kAborted, 0x00, 0x00);
  }
  return o;
}

namespace {

// ILLEGAL REQUEST with the additional sense code.
ScsiOutcome sat_refusal(uint8_t asc) {
  ScsiOutcome o;
  o.status = kCheck;
  o.sense = make_sense(false, kIllegal, asc, 0x00);
  return o;
}

}  // namespace

std::vector<uint8_t> SataTarget::mode_page(uint8_t page, int control) const {
  const bool changeable = control == 1;
  std::vector<uint8_t> p;
  switch (page) {
    case 0x01:  // read-write error recovery: the drive reallocates on its own
      p.assign(12, 0);
      p[2] = changeable ? 0x00 : 0x80;  // AWRE
      break;
    case 0x08:  // caching: WCE is the drive's write cache
      p.assign(20, 0);
      // The current value is asked of the drive each time, so a SET FEATURES sent through the
      // pass-through shows here too.
      p[2] = changeable ? 0x04 : ((control == 2 || drive_->write_cache()) ? 0x04 : 0x00);
      break;
    case 0x0A:  // control: fixed-format sense, unrestricted reordering
      p.assign(12, 0);
      p[3] = changeable ? 0x00 : 0x10;
      break;
    case 0x1C:  // informational exceptions: nothing changeable
      p.assign(12, 0);
      break;
    default:
      return {};
  }
  p[0] = page;
  p[1] = static_cast<uint8_t>(p.size() - 2);
  return p;
}

ScsiOutcome SataTarget::mode_sense(std::span<const uint8_t> c, std::vector<uint8_t>& in) {
  const bool ten = c[0] == 0x5A;
  // The lengths differ between the two forms; testing them here lets the code below index the CDB
  // directly.
  if (c.size() < (ten ? 10u : 6u)) return sat_refusal(0x24);
  const uint8_t page = c[2] & 0x3F, subpage = c[3];
  int control = c[2] >> 6;
  if (control == 3) control = 0;  // saved values are the current ones
  // No subpages; 0xFF asks for the pages and their (no) subpages.
  if (subpage != 0x00 && subpage != 0xFF) return sat_refusal(0x24);
  std::vector<uint8_t> pages;
  if (page == 0x3F) {
    for (uint8_t p : {0x01, 0x08, 0x0A, 0x1C}) {
      std::vector<uint8_t> b = mode_page(p, control);
      pages.insert(pages.end(), b.begin(), b.end());
    }
  } else {
    pages = mode_page(page, control);
    // A page the drive lacks is refused only when asked for by name. The all-pages loop above
    // lists just the pages mode_page has.
    if (pages.empty()) return sat_refusal(0x24);
  }
  std::vector<uint8_t> bd;
  if (!(c[1] & 0x08)) {
    bd.assign(8, 0);
    put_be(bd, 0, std::min<uint64_t>(drive_->sectors(), 0xFFFFFFFF), 4);
    put_be(bd, 4, drive_->medium().block_size(), 4);
  }
  std::vector<uint8_t> h(ten ? 8 : 4, 0);
  if (ten)
    put_be(h, 6, bd.size(), 2);
  else
    h[3] = static_cast<uint8_t>(bd.size());
  h.insert(h.end(), bd.begin(), bd.end());
  h.insert(h.end(), pages.begin(), pages.end());
  if (ten)
    put_be(h, 0, h.size() - 2, 2);
  else
    h[0] = static_cast<uint8_t>(h.size() - 1);
  in = std::move(h);
  return {};
}

ScsiOutcome SataTarget::mode_select(std::span<const uint8_t> c, std::span<const uint8_t> out) {
  const bool ten = c[0] == 0x55;
  const size_t hdr = ten ? 8 : 4;
  if (out.size() < hdr) return out.empty() ? ScsiOutcome{} : sat_refusal(0x1A);
  // Any block descriptors are skipped unread.
  size_t at = hdr + (ten ? be(out, 6, 2) : out[3]);
  while (at + 2 <= out.size()) {
    const uint8_t page = out[at] & 0x3F;
    if (out[at] & 0x40) return sat_refusal(0x26);  // no subpages
    const size_t len = out[at + 1] + 2u;
    if (at + len > out.size()) return sat_refusal(0x1A);
    // Both come from mode_page and so have the same size, which the length test below makes the
    // size of the sent page as well. The comparison starts at byte 2, after the code and the
    // length.
    const std::vector<uint8_t> mask = mode_page(page, 1), now = mode_page(page, 0);
    if (mask.empty() || len != mask.size()) return sat_refusal(0x26);
    // Only what the changeable mask allows may differ from the current page.
    for (size_t i = 2; i < len; ++i)
      if ((out[at + i] ^ now[i]) & ~mask[i]) return sat_refusal(0x26);
    // The drive gets a command only when the setting really changes. The cache bit is the one
    // setting of this target that a mode select can alter.
    if (page == 0x08 && ((out[at + 2] & 0x04) != 0) != drive_->write_cache()) {
      std::vector<uint8_t> none;
      const uint16_t feature = (out[at + 2] & 0x04) ? 0x02 : 0x82;  // enable, disable the write cache
      ScsiOutcome o = ata(ata::kSetFeatures, 0, 0, {}, none, feature);
      if (o.status) return o;
    }
    at += len;
  }
  return {};
}

ScsiOutcome SataTarget::execute(std::span<const uint8_t> c, std::span<const uint8_t> out, std::vector<uint8_t>& in,
                                uint32_t length) {
  std::unique_lock lk(mu_);
  ++commands_;
  in.clear();
  AllocationCut cut(c, in);
  // Without an argument the refusal is INVALID COMMAND OPERATION CODE; 0x24 stands for a bad CDB
  // field and 0x21 for an address out of range.
  auto illegal = [](uint8_t asc = 0x20) {
    ScsiOutcome o;
    o.status = kCheck;
    o.sense = make_sense(false, kIllegal, asc, 0x00);
    return o;
  };
  if (c.empty()) return illegal();
  const uint8_t op = c[0];
  const uint64_t blocks = drive_->sectors();
  const uint32_t bs = drive_->medium().block_size();
  uint64_t lba;
  uint32_t count;
  // READ VERIFY SECTORS moves no data: the translation cannot make a byte
  // check, and refuses one.
  if (is_verify(op) && (c[1] & 0x06)) return illegal(0x24);
  // The write-and-verify opcodes are known to rw_range but not translated, so they fall through to
  // the switch, where the default refuses them.
  if (rw_range(c, &lba, &count) && op != 0x2E && op != 0x8E) {
    // A count of 0 passes this test, sends nothing to the drive and ends GOOD.
    if (lba > blocks || count > blocks - lba) return illegal(0x21);
    // One ATA command takes at most 65,536 blocks.
    for (uint32_t done = 0; done < count;) {
      // The ATA count field has 16 bits, and 0 in it means 65,536, which is what the mask below
      // makes of a full piece. A count of 70,000 goes out as 65,536 (sent as 0) and then 4,464.
      uint32_t n = std::min<uint32_t>(count - done, 65536);
      std::vector<uint8_t> part;
      ScsiOutcome o;
      if (is_verify(op)) {
        o = ata(ata::kReadVerifySectorsExt, lba + done, n & 0xFFFF, {}, part);
      } else if (is_write(op)) {
        size_t off = static_cast<size_t>(done) * bs, len = static_cast<size_t>(n) * bs;
        // Tested piece by piece, so with too little data the pieces that were complete have
        // already been written.
        if (out.size() < off + len) return illegal(0x24);
        note_write(lba + done, n);
        o = ata(ata::kWriteDmaExt, lba + done, n & 0xFFFF, out.subspan(off, len), part);
      } else {
        o = ata(ata::kReadDmaExt, lba + done, n & 0xFFFF, {}, part);
        // Appended before the status is tested, so what the drive delivered before an error stays
        // in the answer.
        in.insert(in.end(), part.begin(), part.end());
      }
      if (o.status) return o;
      done += n;
    }
    return {};
  }
  switch (op) {
    case 0x00:
    case 0x1B:
      return {};
    case 0x03:
      in = make_sense(false, kNoSense, 0, 0);
      return {};
    case 0x12: {
      std::vector<uint8_t> id = identify();
      auto word_text = [&](int word, int words) {
        std::string s;
        for (int i = 0; i < words; ++i) {
          // ATA text keeps the first character of each pair in the high byte of its word, so the
          // two bytes are swapped here. Words 10 to 19 are the serial number, 23 on the firmware
          // and 27 on the model.
          s += static_cast<char>(id[2 * (word + i) + 1]);
          s += static_cast<char>(id[2 * (word + i)]);
        }
        return s;
      };
      if (c[1] & 1) {
        auto page = vpd_page(c[2], {0x00, 0x80, 0x83, 0x89, 0xB1}, word_text(10, 10), [&](std::vector<uint8_t>& p) {
          switch (c[2]) {
            case 0x83: {
              // A vendor-based designator: 8 characters of vendor, 40 of model and 20 of serial
              // number make the 68 bytes in its length.
              std::vector<uint8_t> d = {0x02, 0x01, 0x00, 68};
              put_text(d, 4, "ATA     " + word_text(27, 20) + word_text(10, 10), 68);
              p.insert(p.end(), d.begin(), d.end());
              break;
            }
            case 0x89: {  // ATA information: 572 bytes with the IDENTIFY data at 60
              // The signature frame goes at byte 36, the command that fetched the data (0xEC,
              // IDENTIFY DEVICE) at 56, and the 512 bytes of IDENTIFY data end the page at 60 +
              // 512 = 572.
              p.resize(572, 0);
              put_text(p, 8, "ATA     ", 8);
              put_text(p, 16, "SATA-ADAPTER", 16);
              put_text(p, 32, "0001", 4);
              std::vector<uint8_t> f = initial_fis();
              std::copy(f.begin(), f.end(), p.begin() + 36);
              p[56] = 0xEC;
              std::copy(id.begin(), id.end(), p.begin() + 60);
              break;
            }
            case 0xB1:
              p.resize(64, 0);
              // Word 217 is the rotation rate. IDENTIFY data is little-endian and the page
              // big-endian, so the high byte goes first.
              p[4] = id[2 * 217 + 1];
              p[5] = id[2 * 217];
              break;
          }
          return true;
        });
        if (!page) return illegal(0x24);
        in = std::move(*page);
        return {};
      }
      // Without EVPD only the standard data has a page code, 0.
      if (c[2] != 0) return illegal(0x24);
      std::vector<uint8_t> d(96, 0);
      d[2] = 0x05;
      d[3] = 0x02;
      d[4] = 91;
      d[7] = 0x02;
      put_text(d, 8, "ATA     ", 8);
      // The first 16 characters of the model and, below, the first 4 of the firmware, as the
      // standard fields are shorter than ATA's.
      put_text(d, 16, word_text(27, 8), 16);
      put_text(d, 32, word_text(23, 2), 4);
      in = std::move(d);
      return {};
    }
    case 0x25: {
      std::vector<uint8_t> d(8, 0);
      put_be(d, 0, std::min<uint64_t>(blocks - 1, 0xFFFFFFFF), 4);
      put_be(d, 4, bs, 4);
      in = std::move(d);
      return {};
    }
    case 0x9E: {
      if ((c[1] & 0x1F) != 0x10) return illegal();
      std::vector<uint8_t> d(32, 0);
      put_be(d, 0, blocks - 1, 8);
      put_be(d, 8, bs, 4);
      in = std::move(d);
      return {};
    }
    case 0x35: case 0x91:
      // Unlike on the SAS disk, this goes to the drive and can fail; ata() then supplies the
      // sense.
      return ata(ata::kFlushCacheExt, 0, 0, {}, in);
    case 0xA0:
      in = report_luns();
      return {};
    case 0x1A: case 0x5A:
      return mode_sense(c, in);
    case 0x15: case 0x55:
      return mode_select(c, out);
    case 0x4D: {  // LOG SENSE: the list of pages, which lists itself only
      if (c.size() < 10 || (c[2] & 0x3F) != 0x00 || c[3] != 0x00) return illegal(0x24);
      in = {0x00, 0x00, 0x00, 0x01, 0x00};
      return {};
    }
    case 0x85: case 0xA1: {  // ATA PASS-THROUGH (16) and (12)
      SataCommand sc;
      bool sixteen = op == 0x85;
      // EXT marks a 48-bit command. The 12-byte form has no room for one.
      bool ext = sixteen && (c[1] & 1);
      if (sixteen) {
        // The 16-byte CDB holds register pairs, the high half before the low. The high halves
        // count only with EXT: bytes 5 and 6 of 0x01 0x00 are a count of 256 with it and 0
        // without.
        sc.tf.features = static_cast<uint16_t>((ext ? c[3] << 8 : 0) | c[4]);
        sc.tf.count = static_cast<uint16_t>((ext ? c[5] << 8 : 0) | c[6]);
        sc.tf.lba = static_cast<uint64_t>(c[8]) | static_cast<uint64_t>(c[10]) << 8 |
                    static_cast<uint64_t>(c[12]) << 16;
        // The high halves of the address sit between the low ones in the CDB but form bits 24 to
        // 47 of the block number.
        if (ext)
          sc.tf.lba |= static_cast<uint64_t>(c[7]) << 24 | static_cast<uint64_t>(c[9]) << 32 |
                       static_cast<uint64_t>(c[11]) << 40;
        sc.tf.device = c[13];
        sc.tf.command = c[14];
      } else {
        sc.tf.features = c[3];
        sc.tf.count = c[4];
        sc.tf.lba = static_cast<uint64_t>(c[5]) | static_cast<uint64_t>(c[6]) << 8 |
                    static_cast<uint64_t>(c[7]) << 16;
        sc.tf.device = c[8];
        sc.tf.command = c[9];
      }
      Result r = drive_->execute(sc, out, in);
      // The pass-through opcodes are not in allocation_length, so the answer is cut here to the
      // length the caller gave.
      if (in.size() > length) in.resize(length);
      // The host may ask for the registers even when the command succeeds; without this bit a good
      // command returns plain GOOD.
      bool ck_cond = c[2] & 0x20;
      if (!(r.regs.status & ata::kErr) && !ck_cond) return {};
      // ATA status return descriptor.
      ScsiOutcome o;
      o.status = kCheck;
      // Descriptor sense whatever the mode page says, since the registers need a descriptor of
      // their own: type 9 with 12 bytes, 14 in all. An error gives ABORTED COMMAND; a success
      // asked to report gives RECOVERED ERROR with 00/1D. The address bytes alternate high and low
      // halves, as in the 16-byte CDB.
      o.sense = {0x72, static_cast<uint8_t>(r.regs.status & ata::kErr ? kAborted : kRecovered), 0x00,
                 static_cast<uint8_t>(r.regs.status & ata::kErr ? 0x00 : 0x1D), 0, 0, 0, 14,
                 0x09, 0x0C, static_cast<uint8_t>(ext ? 1 : 0), r.regs.error,
                 static_cast<uint8_t>(r.regs.count >> 8), static_cast<uint8_t>(r.regs.count),
                 static_cast<uint8_t>(r.regs.lba >> 24), static_cast<uint8_t>(r.regs.lba),
                 static_cast<uint8_t>(r.regs.lba >> 32), static_cast<uint8_t>(r.regs.lba >> 8),
                 static_cast<uint8_t>(r.regs.lba >> 40), static_cast<uint8_t>(r.regs.lba >> 16), r.regs.device,
                 r.regs.status};
      return o;
    }
    default:
      return illegal();
  }
}

// ---------------------------------------------------------------------------
// Enclosure processor

EnclosureTarget::EnclosureTarget(std::string serial, uint64_t logical_id, int slots)
    : serial_(std::move(serial)), logical_id_(logical_id), slot_address_(static_cast<size_t>(std::max(slots, 0)), 0) {
  // Adds an element type with one status per name, and the two lists must stay the same length.
  // The slots go in first, and page 0x0A depends on it, because it counts their element indexes
  // from the front.
  auto type = [&](uint8_t code, std::string text, std::vector<std::string> names, uint8_t status) {
    ElementType t{code, std::move(text), std::move(names), {}};
    t.status.assign(t.descriptors.size(), status);
    types_.push_back(std::move(t));
  };
  std::vector<std::string> bays;
  // The names count from 1 while slot indexes elsewhere count from 0. A negative number of slots
  // gives none.
  for (int i = 0; i < slots; ++i) bays.push_back("SLOT " + std::to_string(i + 1));
  // Empty slots until a drive's address is set.
  type(kSlot, "Drive Slots", bays, kStatusNotInstalled);
  type(kPower, "Power Supplies", {"PS1 ", "PS2 "}, kStatusOk);
  type(kCooling, "Cooling", {"FAN1", "FAN2"}, kStatusOk);
  type(kTemperature, "Temperature Sensors", {"TS1 ", "TS2 "}, kStatusOk);
  // An IO module's text: its name, then its firmware revision at 26-29.
  type(kIoModule, "IO Modules", {"ZKS IO MODULE A           0207", "ZKS IO MODULE B           0207"}, kStatusOk);
  type(kExpander, "SAS Expander", {"EXP "}, kStatusOk);
  type(kConnector, "SAS Connectors", {"CN1 ", "CN2 ", "CN3 ", "CN4 "}, kStatusOk);
  type(kEnclosure, "Enclosure", {"ENCL"}, kStatusOk);
}

std::string EnclosureTarget::model() const {
  std::lock_guard lk(mu_);
  return product_;
}

void EnclosureTarget::set_product(std::string product) {
  std::lock_guard lk(mu_);
  product_ = std::move(product);
}

void EnclosureTarget::set_inquiry_bytes(uint8_t byte54, uint8_t byte55) {
  std::lock_guard lk(mu_);
  inquiry54_ = byte54;
  inquiry55_ = byte55;
}

void EnclosureTarget::set_process(uint8_t id, uint8_t count, bool primary) {
  std::lock_guard lk(mu_);
  process_id_ = id;
  process_count_ = count;
  primary_ = primary;
}

void EnclosureTarget::add_display(uint8_t type) {
  std::lock_guard lk(mu_);
  ElementType d{type, "Display", {"DSP1", "DSP2"}, {kStatusOk, kStatusOk}};
  // Put second, right after the slots, so that the slots stay in front and their element indexes
  // do not shift.
  types_.insert(types_.begin() + 1, std::move(d));
}

// The next `count` reads of the page are refused and later ones succeed again. Each call replaces
// what was left of an earlier count, so 0 stops the failures.
void EnclosureTarget::fail_page(uint8_t code, uint32_t count) {
  std::lock_guard lk(mu_);
  failing_reads_[code] = count;
}

void EnclosureTarget::set_page_underrun(uint8_t code, bool on) {
  std::lock_guard lk(mu_);
  underrun_[code] = on;
}

// From now on the page is treated as one the target lacks, in page() as well as in commands. The
// list in page 0x00 still names it.
void EnclosureTarget::drop_page(uint8_t code) {
  std::lock_guard lk(mu_);
  dropped_[code] = true;
}

// Patches are laid over the finished page, so they can change its code and length bytes too. A
// later patch of the same offset replaces the earlier one, and an offset past the end of the page
// has no effect.
void EnclosureTarget::patch_page(uint8_t code, size_t offset, uint8_t value) {
  std::lock_guard lk(mu_);
  patches_[code][offset] = value;
}

void EnclosureTarget::set_component_descriptors(bool on) {
  std::lock_guard lk(mu_);
  component_descriptors_ = on;
}

// Entry i here belongs to entry i of sent_cdb1(), which has byte 1 of the same command's CDB.
std::vector<std::vector<uint8_t>> EnclosureTarget::sent_pages() const {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<uint8_t> EnclosureTarget::sent_cdb1() const {
  std::lock_guard lk(mu_);
  return sent_cdb1_;
}

// Returns the first type with this code, or null. The pointer leads into types_, so it holds only
// under the lock and until an element type is added.
EnclosureTarget::ElementType* EnclosureTarget::type_locked(uint8_t type) {
  for (ElementType& t : types_)
    if (t.type == type) return &t;
  return nullptr;
}

bool EnclosureTarget::set_element_status(uint8_t type, int index, uint8_t byte0) {
  std::lock_guard lk(mu_);
  ElementType* t = type_locked(type);
  if (!t || index < 0 || static_cast<size_t>(index) >= t->status.size()) return false;
  t->status[static_cast<size_t>(index)] = byte0;
  return true;
}

bool EnclosureTarget::set_slot_address(int slot, uint64_t address) {
  std::lock_guard lk(mu_);
  if (slot < 0 || static_cast<size_t>(slot) >= slot_address_.size()) return false;
  slot_address_[static_cast<size_t>(slot)] = address;
  // An address of 0 empties the slot. The slot type can be used without a null test, because the
  // constructor always adds it and nothing removes it.
  type_locked(kSlot)->status[static_cast<size_t>(slot)] = address ? kStatusOk : kStatusNotInstalled;
  return true;
}

std::vector<uint8_t> EnclosureTarget::page(uint8_t code) const {
  std::lock_guard lk(mu_);
  // The page as a command would get it, but not counted as a read, not subject to fail_page and
  // not cut to an allocation length.
  return page_locked(code);
}

uint64_t EnclosureTarget::page_reads(uint8_t code) const {
  std::lock_guard lk(mu_);
  auto it = page_reads_.find(code);
  return it == page_reads_.end() ? 0 : it->second;
}

// A page: its code, then its length (bytes 2-3, what follows byte 3); the
// generation code (bytes 4-7) stays 0. An unknown code gives nothing.
std::vector<uint8_t> EnclosureTarget::page_locked(uint8_t code) const {
  if (auto d = dropped_.find(code); d != dropped_.end() && d->second) return {};
  std::vector<uint8_t> p(8, 0);
  p[0] = code;
  switch (code) {
    case 0x00:
      // The list of pages has no generation code, so only the 4-byte header stays.
      p.resize(4);
      for (uint8_t c : {0x00, 0x01, 0x02, 0x07, 0x0A}) p.push_back(c);
      break;
    case 0x01: {
      // One enclosure descriptor (40 bytes), the type headers, their texts.
      std::vector<uint8_t> e(40, 0);
      // The id of this enclosure process and the number of them, three bits each: id 1 of 2 gives
      // 0x12.
      e[0] = static_cast<uint8_t>((process_id_ & 7) << 4 | (process_count_ & 7));
      e[2] = static_cast<uint8_t>(types_.size());
      // Counts the descriptor's bytes after its first four: 40 - 4 = 36.
      e[3] = 36;
      put_be(e, 4, logical_id_, 8);
      put_text(e, 12, SasDisk::kVendor, 8);
      put_text(e, 20, product_, 16);
      put_text(e, 36, "0100", 4);
      p.insert(p.end(), e.begin(), e.end());
      // All the headers come first and then all the texts. A reader cuts the texts apart by the
      // lengths in the headers, so both loops must go through the types in the same order.
      for (const ElementType& t : types_) {
        p.push_back(t.type);
        p.push_back(static_cast<uint8_t>(t.descriptors.size()));
        p.push_back(0);
        p.push_back(static_cast<uint8_t>(t.text.size()));
      }
      for (const ElementType& t : types_) p.insert(p.end(), t.text.begin(), t.text.end());
      break;
    }
    case 0x02:
      // Each type: its overall element (status 0: unsupported), then one
      // 4-byte descriptor per element.
      // The primary IO module marks its first IO-module element.
      for (const ElementType& t : types_) {
        p.insert(p.end(), 4, 0);
        for (size_t i = 0; i < t.status.size(); ++i) {
          p.push_back(t.status[i]);
          p.push_back(0);
          p.push_back(t.type == kIoModule && i == 0 && primary_ ? 0x01 : 0);
          p.push_back(0);
        }
      }
      // Laid over the finished list, so a descriptor set whole also replaces the primary mark
      // written above.
      apply_element_bytes_locked(p);
      break;
    case 0x07: {
      auto descriptor = [&](const std::string& text) {
        p.push_back(0);
        p.push_back(0);
        p.push_back(static_cast<uint8_t>(text.size() >> 8));
        p.push_back(static_cast<uint8_t>(text.size()));
        p.insert(p.end(), text.begin(), text.end());
      };
      for (const ElementType& t : types_) {
        if (!component_descriptors_) {
          descriptor(t.text);
          // The group's text, then one per element, in the same order as the status page.
          for (const std::string& d : t.descriptors) descriptor(d);
          continue;
        }
        // Power supplies and IO modules name each element; cooling and
        // displays only the group; the rest nothing.
        const bool per_element = t.type == kPower || t.type == kIoModule;
        const bool group = t.type == kCooling || t.type == kDisplay || t.type == kVendorDisplay;
        descriptor(group ? t.text : "");
        // A nameless element still gets its 4-byte head with length 0; leaving it out would shift
        // every name after it.
        for (const std::string& d : t.descriptors) descriptor(per_element ? d : "");
      }
      break;
    }
    case 0x0A: {
      // A descriptor per drive slot (element index counted over every
      // element, the slots' overall element being element 0; slot number
      // from 1): EIP, SAS protocol, one phy whose SAS address is the slot's
      // drive and whose attached address is the enclosure's.
      for (size_t i = 0; i < slot_address_.size(); ++i) {
        std::vector<uint8_t> d(8 + 28, 0);
        d[0] = 0x16;  // EIP, protocol 6 (SAS)
        d[1] = static_cast<uint8_t>(d.size() - 2);
        // Element index and slot number come out the same: the first slot is 1 in both, as index 0
        // is the slots' overall element.
        d[3] = static_cast<uint8_t>(i + 1);
        d[4] = 1;  // phys
        d[7] = static_cast<uint8_t>(i + 1);
        uint8_t* phy = d.data() + 8;
        // An empty slot keeps its descriptor, with no device type, no protocol and a drive address
        // of 0.
        if (slot_address_[i]) {
          phy[0] = 0x10;  // an end device
          phy[3] = 0x08;  // SSP target
        }
        std::vector<uint8_t> a(8, 0), b(8, 0);
        put_be(a, 0, logical_id_, 8);
        put_be(b, 0, slot_address_[i], 8);
        // The attached address, the enclosure's, comes first at byte 4 of the phy; the drive's own
        // follows at byte 12.
        std::copy(a.begin(), a.end(), phy + 4);
        std::copy(b.begin(), b.end(), phy + 12);
        phy[20] = static_cast<uint8_t>(i);
        p.insert(p.end(), d.begin(), d.end());
      }
      break;
    }
    default:
      return {};
  }
  put_be(p, 2, p.size() - 4, 2);
  // After the length is set, so that a patch of bytes 2 and 3 is not written over.
  if (auto x = patches_.find(code); x != patches_.end())
    for (const auto& [at, value] : x->second)
      if (at < p.size()) p[at] = value;
  return p;
}

ScsiOutcome EnclosureTarget::execute(std::span<const uint8_t> c, std::span<const uint8_t> out,
                                     std::vector<uint8_t>& in, uint32_t) {
  std::lock_guard lk(mu_);
  ++commands_;
  in.clear();
  auto illegal = [] {
    ScsiOutcome o;
    o.status = kCheck;
    o.sense = make_sense(false, kIllegal, 0x20, 0x00);
    return o;
  };
  if (c.empty()) return illegal();
  switch (c[0]) {
    case 0x00:
      return {};
    case 0x03:
      in = make_sense(false, kNoSense, 0, 0);
      return {};
    case 0xA0:
      in = report_luns();
      return {};
    case 0x1C: {
      // RECEIVE DIAGNOSTIC RESULTS: the page named (PCV set), cut at the
      // allocation length.
      std::vector<uint8_t> p = c.size() >= 5 && (c[1] & 1) ? page_locked(c[2]) : std::vector<uint8_t>{};
      // An injected failure is used up only by a read of a page that exists, and it looks to the
      // host just like a page the target lacks.
      if (auto f = failing_reads_.find(c.size() >= 5 ? c[2] : 0); !p.empty() && f != failing_reads_.end() && f->second) {
        --f->second;
        p.clear();
      }
      if (p.empty()) {
        ScsiOutcome o;
        o.status = kCheck;
        o.sense = make_sense(false, kIllegal, 0x24, 0x00);
        return o;
      }
      // Counts the reads that succeed; refused ones do not appear in page_reads().
      ++page_reads_[c[2]];
      // This target makes no AllocationCut, so the cut is done here. A limit below the page size
      // gives its first bytes, and the length field inside still tells the full size.
      p.resize(std::min<size_t>(p.size(), static_cast<size_t>(c[3]) << 8 | c[4]));
      in = std::move(p);
      ScsiOutcome o;
      // A read of the 4-byte header alone is not flagged, so a host that first asks for the length
      // sees the underrun only on the larger read.
      if (auto u = underrun_.find(c[2]); u != underrun_.end() && u->second && in.size() > 4) o.underrun = true;
      return o;
    }
    case 0x3C:
      // Buffer 0xD0 holds the module versions, the others plain data. A CDB too short to name a
      // buffer goes to the version reader, which refuses it for its length.
      if (c.size() >= 3 && c[2] != 0xD0) return data_buffer_locked(c, out, in);
      return read_version_buffer_locked(c, in);
    case 0x3B:
      return data_buffer_locked(c, out, in);
    case 0x1D:
      // SEND DIAGNOSTIC with a parameter list: kept as sent.
      if (c.size() < 5) return illegal();
      // Keeps no more than the length in bytes 3 and 4 and no more than what came. The status is
      // GOOD and the pages themselves do not change.
      sent_.emplace_back(out.begin(), out.begin() + std::min<size_t>(out.size(), static_cast<size_t>(c[3]) << 8 | c[4]));
      sent_cdb1_.push_back(c[1]);
      return {};
    case 0x12:
      if (c[1] & 1) {
        std::vector<uint8_t> p(4, 0);
        p[0] = 0x0D;
        p[1] = c[2];
        if (c[2] == 0x00) {
          p.push_back(0x00);
          p.push_back(0x80);
        } else if (c[2] == 0x80) {
          put_text(p, 4, serial_, 20);
        } else {
          return illegal();
        }
        put_be(p, 2, p.size() - 4, 2);
        in = std::move(p);
        return {};
      } else {
        std::vector<uint8_t> d(60, 0);
        d[0] = 0x0D;
        d[2] = 0x06;
        d[3] = 0x02;
        d[4] = 55;
        d[6] = 0x40;  // enclosure services
        // Only the low three bits of this byte and bits 1 and 2 of the next can be set through
        // set_inquiry_bytes.
        d[54] = inquiry54_ & 0x07;
        d[55] = inquiry55_ & 0x06;
        put_text(d, 8, SasDisk::kVendor, 8);
        put_text(d, 16, product_, 16);
        put_text(d, 32, "0100", 4);
        in = std::move(d);
        return {};
      }
    case 0x26:
    case 0x27: {
      // The pass-through to a bay's drive carrier: byte 2 the bay, byte 6
      // what to do (0x23 read the register block, 0x22 write byte 4 to
      // register byte 3).
      if (c.size() < 10) return illegal();
      // Recorded before anything is checked except the length, so commands refused below are in
      // the log too.
      pass_.emplace_back(c.begin(), c.begin() + 10);
      auto carrier = carriers_.find(c[2]);
      if (carrier == carriers_.end()) return illegal();
      if (c[0] == 0x26 && c[6] == 0x23) {
        in.assign(carrier->second.begin(), carrier->second.begin() + 16);
        return {};
      }
      if (c[0] == 0x27 && c[6] == 0x22) {
        // The register number is one byte and there are 256 registers, so every value has a place.
        carrier->second[c[3]] = c[4];
        return {};
      }
      if (c[6] == 0x20 || c[6] == 0x21) {
        const size_t offset = c[3], length = static_cast<size_t>(c[7]) << 8 | c[8];
        // The tray of a bay is made at the first command that touches it and starts as all 0xFF;
        // carrier_tray shows the same for one not touched yet.
        auto [tray, fresh] = trays_.try_emplace(c[2]);
        if (fresh) tray->second.fill(0xFF);
        // Offset and length together must stay inside the tray; a range that runs over its end is
        // refused whole, not cut.
        if (offset + length > tray->second.size()) return illegal();
        if (c[0] == 0x26 && c[6] == 0x21) {
          in.assign(tray->second.begin() + static_cast<long>(offset),
                    tray->second.begin() + static_cast<long>(offset + length));
          return {};
        }
        // Register 11 locks the tray: a write goes through only while it is zero. The host can
        // change it with the register write above.
        if (c[0] == 0x27 && c[6] == 0x20 && !carrier->second[11] && out.size() >= length) {
          std::copy_n(out.begin(), length, tray->second.begin() + static_cast<long>(offset));
          return {};
        }
      }
      return illegal();
    }
    default:
      return illegal();
  }
}

void EnclosureTarget::add_carrier(int bay, uint8_t firmware, uint8_t bootloader) {
  std::lock_guard lk(mu_);
  // Registers not set below are zero, register 11 among them, so a new carrier's tray can be
  // written. Adding a carrier to a bay again resets its registers and leaves the tray's contents.
  std::array<uint8_t, 256> r{};
  r[1] = 1;
  r[2] = firmware;
  r[9] = 1;
  r[12] = bootloader;
  carriers_[bay] = r;
}

std::vector<uint8_t> EnclosureTarget::carrier_registers(int bay) const {
  std::lock_guard lk(mu_);
  auto c = carriers_.find(bay);
  return c == carriers_.end() ? std::vector<uint8_t>{} : std::vector<uint8_t>(c->second.begin(), c->second.end());
}

std::vector<uint8_t> EnclosureTarget::carrier_tray(int bay) const {
  std::lock_guard lk(mu_);
  auto t = trays_.find(bay);
  // No carrier gives an empty answer, which differs from a carrier with a blank tray, answered as
  // 256 bytes of 0xFF.
  if (carriers_.find(bay) == carriers_.end()) return {};
  return t == trays_.end() ? std::vector<uint8_t>(256, 0xFF) : std::vector<uint8_t>(t->second.begin(), t->second.end());
}

bool EnclosureTarget::set_element_bytes(uint8_t type, int index, std::array<uint8_t, 4> bytes) {
  std::lock_guard lk(mu_);
  const ElementType* t = type_locked(type);
  // Index -1 is the type's overall element, the first 4-byte descriptor of each type in page 0x02.
  if (!t || index < -1 || index >= static_cast<int>(t->status.size())) return false;
  // From now on these bytes hide what set_element_status stores for the same element.
  element_bytes_[{type, index}] = bytes;
  return true;
}

bool EnclosureTarget::set_element_count(uint8_t type, int count) {
  std::lock_guard lk(mu_);
  ElementType* t = type_locked(type);
  // The slots are left out because their number is tied to slot_address_. The limit of 255 comes
  // from page 0x01, which gives the count in one byte.
  if (!t || type == kSlot || count < 0 || count > 255) return false;
  // New elements are named by their place and start as OK: two fans raised to four add "E3" and
  // "E4". Names and statuses grow and shrink together.
  while (t->descriptors.size() < static_cast<size_t>(count)) {
    std::string name(1, 'E');
    name.append(std::to_string(t->descriptors.size() + 1));
    t->descriptors.push_back(std::move(name));
    t->status.push_back(kStatusOk);
  }
  t->descriptors.resize(static_cast<size_t>(count));
  t->status.resize(static_cast<size_t>(count));
  return true;
}

// The descriptors set whole, over page 0x02 as built (8 bytes of header,
// then per type its overall element and one per element).
void EnclosureTarget::apply_element_bytes_locked(std::vector<uint8_t>& page) const {
  size_t at = 8;
  for (const ElementType& t : types_) {
    // The offset moves on by four for every descriptor, whether replaced or not, so this walk must
    // follow the layout that page_locked builds.
    for (int i = -1; i < static_cast<int>(t.status.size()); ++i, at += 4) {
      auto b = element_bytes_.find({t.type, i});
      if (b != element_bytes_.end() && at + 4 <= page.size()) std::copy(b->second.begin(), b->second.end(), page.begin() + static_cast<long>(at));
    }
  }
}

std::vector<std::vector<uint8_t>> EnclosureTarget::pass_through_cdbs() const {
  std::lock_guard lk(mu_);
  return pass_;
}

void SasDisk::set_vendor(std::string vendor) {
  std::lock_guard<std::mutex> g(mu_);
  vendor_ = std::move(vendor);
}
void SasDisk::set_protocol_page(bool present) {
  std::lock_guard<std::mutex> g(mu_);
  protocol_page_ = present;
}
void SasDisk::set_defects(uint32_t count) {
  std::lock_guard lk(mu_);
  // 0x1FFF entries of 8 bytes are 65,528 bytes, the most that READ DEFECT DATA can state in its
  // 2-byte length.
  defects_ = count > 0x1FFF ? 0x1FFF : count;
}

void SasDisk::set_spin_up(int64_t ns) {
  std::lock_guard lk(mu_);
  spin_up_ns_ = ns;
}

std::vector<uint8_t> SasDisk::last_log_select() const {
  std::lock_guard lk(mu_);
  return log_select_;
}

uint64_t SasDisk::log_selects() const {
  std::lock_guard lk(mu_);
  return log_selects_;
}

bool SasDisk::transport_layer_retries() const {
  std::lock_guard<std::mutex> g(mu_);
  return tlr_;
}

// ---------------------------------------------------------------------------
// The enclosure processor's module firmware versions (READ BUFFER)

void EnclosureTarget::add_module_version(uint8_t module, uint8_t status, std::string version) {
  std::lock_guard lk(mu_);
  // The version takes exactly four characters, cut or filled with spaces, so every entry is 8
  // bytes long.
  version.resize(4, ' ');
  version_buffer_.insert(version_buffer_.end(), {0x10, 7, module, status});
  version_buffer_.insert(version_buffer_.end(), version.begin(), version.end());
  // Bytes 2 and 3 of the buffer hold its whole size, header included, and must be written again
  // after each entry.
  const size_t n = version_buffer_.size();
  version_buffer_[2] = static_cast<uint8_t>(n >> 8);
  version_buffer_[3] = static_cast<uint8_t>(n);
}

void EnclosureTarget::set_version_buffer(std::vector<uint8_t> reply) {
  std::lock_guard lk(mu_);
  // Replaces the whole reply, header included; modules added afterwards are appended to it.
  version_buffer_ = std::move(reply);
}

uint64_t EnclosureTarget::version_reads() const {
  std::lock_guard lk(mu_);
  return version_reads_;
}

ScsiOutcome EnclosureTarget::read_version_buffer_locked(std::span<const uint8_t> c, std::vector<uint8_t>& in) {
  // Mode 1 (vendor specific) or 2 (data) of buffer 0xD0 at offset 0.
  const uint32_t offset = c.size() >= 6 ? static_cast<uint32_t>(c[3]) << 16 | c[4] << 8 | c[5] : 1;
  if (c.size() < 9 || ((c[1] & 0x1F) != 1 && (c[1] & 0x1F) != 2) || c[2] != 0xD0 || offset != 0) {
    ScsiOutcome o;
    o.status = kCheck;
    o.sense = make_sense(false, kIllegal, 0x24, 0x00);
    return o;
  }
  ++version_reads_;
  const size_t allocation = static_cast<size_t>(c[6]) << 16 | c[7] << 8 | c[8];
  // The smaller of what was asked for and what there is: asking for more returns the whole buffer
  // with no padding.
  in.assign(version_buffer_.begin(), version_buffer_.begin() + static_cast<long>(std::min(allocation, version_buffer_.size())));
  return {};
}

ScsiOutcome EnclosureTarget::data_buffer_locked(std::span<const uint8_t> c, std::span<const uint8_t> out,
                                                std::vector<uint8_t>& in) {
  // Mode 1 (vendor specific) or 2 (data): buffer id, 24-bit offset and
  // length; a read past what was written reads zeros.
  const uint8_t mode = c.size() >= 9 ? c[1] & 0x1F : 0;
  if (mode != 1 && mode != 2) {
    ScsiOutcome o;
    o.status = kCheck;
    o.sense = make_sense(false, kIllegal, 0x24, 0x00);
    return o;
  }
  const uint32_t offset = static_cast<uint32_t>(c[3]) << 16 | c[4] << 8 | c[5];
  const uint32_t length = static_cast<uint32_t>(c[6]) << 16 | c[7] << 8 | c[8];
  // Logged once the mode is accepted, writes and reads alike.
  buffer_commands_.push_back({c[0], c[2], offset, length});
  std::vector<uint8_t>& b = buffers_[c[2]];
  if (c[0] == 0x3B) {
    // Stores the smaller of the stated length and the bytes that came. A write past the end makes
    // the buffer longer and leaves zeros in the gap; one inside it keeps the rest.
    const size_t n = std::min<size_t>(length, out.size());
    if (b.size() < offset + n) b.resize(offset + n);
    std::copy(out.begin(), out.begin() + static_cast<long>(n), b.begin() + offset);
    return {};
  }
  // The answer always has the full length asked for. With 10 bytes stored, a read of 4 at offset 8
  // gives the last two bytes and two zeros.
  in.assign(length, 0);
  if (offset < b.size())
    std::copy(b.begin() + offset, b.begin() + static_cast<long>(std::min<size_t>(b.size(), size_t{offset} + length)),
              in.begin());
  return {};
}

std::vector<uint8_t> EnclosureTarget::buffer(uint8_t id) const {
  std::lock_guard lk(mu_);
  auto it = buffers_.find(id);
  return it == buffers_.end() ? std::vector<uint8_t>{} : it->second;
}

void EnclosureTarget::set_buffer(uint8_t id, std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  // The buffer takes the new size as well, so bytes past a shorter one read as zeros afterwards.
  buffers_[id] = std::move(bytes);
}

std::vector<EnclosureTarget::BufferCommand> EnclosureTarget::buffer_commands() const {
  std::lock_guard lk(mu_);
  return buffer_commands_;
}

}  // namespace zksim
