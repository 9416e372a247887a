/*
 * Models a SATA disk on top of a Medium. Commands arrive under mu_ through run(), with copied
 * buffers, or run_in_place(), with the host's own memory; both decode block commands with
 * block_range() and end in the same read() and write() over Pieces. first_bad() combines the
 * capacity limit with the injected faults, so a transfer moves the blocks before the first fault
 * and then reports that fault. A failed queued command sets queue_error_, which makes the drive
 * abort commands until the NCQ error log is read or the device is reset. Public accessors lock
 * mu_, and the command helpers rely on it being held.
 */
#include "sata/sata_drive.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "media/drive_firmware_image.h"

namespace zksim {

using namespace ata;

namespace {

constexpr uint64_t kLba28Limit = 1ull << 28;

// Device value 0x40 sets the LBA bit in the answer.
Result ok(uint64_t lba = 0, uint16_t count = 0) { return {{kStatusGood, 0, lba, count, 0x40}, false}; }
Result failed(uint8_t error, uint64_t lba = 0, uint16_t count = 0) {
  return {{kStatusError, error, lba, count, 0x40}, false};
}
// Echoes the command's LBA and count back with the abort.
Result aborted(const Taskfile& tf) { return failed(kAbrt, tf.lba, tf.count); }

// A log page's last byte makes the page's bytes sum to 0.
void seal_log_page(uint8_t* page) {
  // Call this after the last change to the page. If the first 511 bytes sum to 0x13, the last
  // becomes 0xED.
  uint8_t sum = 0;
  for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + page[i]);
  page[511] = static_cast<uint8_t>(-sum);
}

// Sector counts of the 48-bit commands: 0 stands for 65,536.
uint64_t ext_count(uint16_t c) { return c ? c : 65536; }
// Just the low byte counts in the 28-bit commands, and 0 stands for 256, so a count of 0x0100 also
// means 256 sectors.
uint64_t count28(uint16_t c) { return (c & 0xFF) ? (c & 0xFF) : 256; }

}  // namespace

SataDrive::SataDrive(Medium& medium, DriveIdentity identity, bool write_cache)
    : medium_(medium), identity_(std::move(identity)), write_cache_(write_cache) {
  // Uses identity_, since the parameter has already been moved from. Equal sizes let a block of
  // the medium and a logical sector share one address throughout the drive.
  if (medium.block_size() != identity_.logical_sector || identity_.logical_sector % kSectorBytes)
    throw std::invalid_argument("drive: the medium's block size must be the logical sector size");
  if (!identity_.lba48 && medium.blocks() >= kLba28Limit)
    throw std::invalid_argument("drive: more than 2^28 sectors needs 48-bit addressing");
}

// LBA 1 and count 1 mark a plain ATA disk, the pair in kSignatureAta.
ata::Registers SataDrive::signature() const { return {kStatusGood, 0x01, 0x000001, 1, 0}; }

// Must not lock mu_: the failure rules call it with the lock held. Commands without a data phase,
// such as the verifies, give an empty plan, which in_place_bytes() and blocks_moved() read as
// moving no blocks.
Plan SataDrive::plan(const SataCommand& c) const {
  switch (c.tf.command) {
    case kReadSectors:
    case kReadSectorsExt:
    case kReadLogExt:
    case kIdentifyDevice:
      return {Transfer::PioIn};
    case kWriteSectors:
    case kWriteSectorsExt:
    case kDownloadMicrocode:
      return {Transfer::PioOut};
    case kReadDma:
    case kReadDmaExt:
    case kReadLogDmaExt:
      return {Transfer::DmaIn};
    case kWriteDma:
    case kWriteDmaExt:
    case kDownloadMicrocodeDma:
      return {Transfer::DmaOut};
    case kReadFpdmaQueued:
      return identity_.ncq_depth > 0 ? Plan{Transfer::DmaIn, true} : Plan{};
    case kWriteFpdmaQueued:
      return identity_.ncq_depth > 0 ? Plan{Transfer::DmaOut, true} : Plan{};
    case kSmart:
      return c.tf.features == kSmartReadData || c.tf.features == kSmartReadThresholds || c.tf.features == kSmartReadLog
                 ? Plan{Transfer::PioIn}
                 : Plan{};
    default:
      return {};
  }
}

// Takes the lock, so run() must not use it; IDENTIFY DEVICE there calls identify_device()
// directly.
IdentifyData SataDrive::identify() const {
  std::lock_guard lk(mu_);
  return identify_device(identity_, medium_.blocks(), write_cache_, smart_enabled_);
}

bool SataDrive::write_cache() const {
  std::lock_guard lk(mu_);
  return write_cache_;
}
bool SataDrive::smart_enabled() const {
  std::lock_guard lk(mu_);
  return smart_enabled_;
}
bool SataDrive::standby() const {
  std::lock_guard lk(mu_);
  return standby_;
}
bool SataDrive::uncorrectable(uint64_t lba) const {
  std::lock_guard lk(mu_);
  return uncorrectable_.count(lba) != 0;
}
uint64_t SataDrive::uncorrectable_count() const {
  std::lock_guard lk(mu_);
  return uncorrectable_.size();
}
bool SataDrive::queue_error_pending() const {
  std::lock_guard lk(mu_);
  return queue_error_;
}
// Returns a copy and leaves the error state alone, unlike the READ LOG command, which ends it.
std::vector<uint8_t> SataDrive::ncq_error_log() const {
  std::lock_guard lk(mu_);
  return ncq_log_;
}
uint64_t SataDrive::flushes() const {
  std::lock_guard lk(mu_);
  return flushes_;
}
SataDrive::IoCounts SataDrive::io_counts() const {
  std::lock_guard lk(mu_);
  return io_counts_;
}
std::vector<uint8_t> SataDrive::microcode() const {
  std::lock_guard lk(mu_);
  return download_.bytes();
}
int SataDrive::microcode_downloads() const {
  std::lock_guard lk(mu_);
  return microcode_downloads_;
}

void SataDrive::inject_idnf(uint64_t lba, uint64_t count) {
  std::lock_guard lk(mu_);
  // Ranges are keyed by their first block: a second injection at the same LBA replaces the first
  // one's length. An empty range is ignored.
  if (count) idnf_[lba] = count;
}

void SataDrive::inject_uncorrectable(uint64_t lba, uint64_t count) {
  std::lock_guard lk(mu_);
  // Marks blocks one by one and stops at the end of the medium, so the set holds valid addresses
  // even when the range runs past it.
  for (uint64_t i = 0; i < count && lba + i < medium_.blocks(); ++i) uncorrectable_.insert(lba + i);
}

void SataDrive::set_smart_tripped(bool tripped) {
  std::lock_guard lk(mu_);
  smart_tripped_ = tripped;
}

void SataDrive::set_temperature(int celsius, int limit) {
  std::lock_guard lk(mu_);
  temperature_ = celsius;
  temperature_limit_ = limit;
  // The highest temperature never falls when a cooler value is set.
  max_temperature_ = std::max(max_temperature_, celsius);
}

void SataDrive::set_wear(uint16_t usage, uint16_t hours) {
  std::lock_guard lk(mu_);
  wear_usage_ = usage;
  power_on_hours_ = hours;
}

void SataDrive::set_worn_out(bool worn) {
  std::lock_guard lk(mu_);
  worn_out_ = worn;
}

// The SCT status log: current temperature at 200, the highest at 204, the
// limit at 205 (signed bytes).
std::vector<uint8_t> SataDrive::sct_status() const {
  std::vector<uint8_t> page(512, 0);
  page[0] = 3;  // format version
  // Clamped to the range of a signed byte before the cast, so 200 is stored as 127 and -5 as 0xFB.
  page[200] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(temperature_, -128, 127)));
  page[204] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(max_temperature_, -128, 127)));
  page[205] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(temperature_limit_, -128, 127)));
  return page;
}

// The solid-state wear log: its own address at 0, status 0 at 4, power-on
// hours (big-endian) at 18, usage in hundredths of a percent at 26.
std::vector<uint8_t> SataDrive::wear_log() const {
  std::vector<uint8_t> page(512, 0);
  page[0] = kLogWear;
  // High byte first: 1000 hours, 0x03E8, are stored as 0x03, 0xE8.
  page[18] = static_cast<uint8_t>(power_on_hours_ >> 8);
  page[19] = static_cast<uint8_t>(power_on_hours_);
  page[26] = static_cast<uint8_t>(wear_usage_ >> 8);
  page[27] = static_cast<uint8_t>(wear_usage_);
  return page;
}

// The marks in uncorrectable_ stay, as do the wear and temperature settings; a mark goes away when
// its block is written.
void SataDrive::clear_faults_locked() {
  idnf_.clear();
  smart_tripped_ = false;
  medium_.clear_faults();
}

// The old log bytes are kept, but read_log() does not return them while queue_error_ is false.
void SataDrive::reset_locked() { queue_error_ = false; }

// Finds the lowest block of the range that fails, with its error bit, or UINT64_MAX when none
// does. Callers subtract the first LBA from the result, so it must not lie below `lba`; the three
// sources of faults below keep to that.
SataDrive::Bad SataDrive::first_bad(uint64_t lba, uint64_t count, bool write) const {
  Bad bad{UINT64_MAX, 0};
  // The failing block is the first one past the end: on 1000 blocks, 20 from 990 fail at 1000. A
  // range that starts past the end fails at its own first block.
  if (lba >= medium_.blocks() || count > medium_.blocks() - lba) bad = {std::max(lba, medium_.blocks()), kIdnf};
  uint64_t end = lba + count;
  for (const auto& [start, n] : idnf_) {
    // Skips ranges without overlap, taking both as half-open: a fault on 100-107 does not touch a
    // transfer that starts at 108.
    if (start + n <= lba || start >= end) continue;
    uint64_t at = std::max(start, lba);
    // A fault that began before the transfer counts from the transfer's first block.
    if (at < bad.lba) bad = {at, kIdnf};
  }
  // Writes ignore the uncorrectable marks, since new data repairs the block.
  if (!write) {
    auto it = uncorrectable_.lower_bound(lba);
    // The set is ordered, so its first mark at or after `lba` is enough. The strict comparison
    // lets an IDNF at the same block win over UNC.
    if (it != uncorrectable_.end() && *it < end && *it < bad.lba) bad = {*it, kUnc};
  }
  return bad;
}

Result SataDrive::read(uint64_t lba, uint64_t count, std::vector<uint8_t>& in) {
  // Makes room for the whole request, then cuts the buffer to the bytes that were read, so a
  // failed command still returns the good blocks before the fault.
  in.resize(count * medium_.block_size());
  std::span<uint8_t> all(in);
  uint64_t bytes = 0;
  Result r = read(lba, count, Pieces(&all, 1), &bytes);
  in.resize(bytes);
  return r;
}

Result SataDrive::read(uint64_t lba, uint64_t count, Pieces to, uint64_t* bytes) {
  standby_ = false;
  // Counted before the fault check: failed reads and the chunks of a verify add to the counters
  // too.
  ++io_counts_.reads;
  io_counts_.read_blocks += count;
  uint32_t bs = medium_.block_size();
  Bad bad = first_bad(lba, count, false);
  // Blocks before the first fault: 8 blocks from 100 with a fault at 103 read 3 blocks, then
  // report LBA 103.
  uint64_t good = bad.lba == UINT64_MAX ? count : bad.lba - lba;
  *bytes = good * bs;
  if (good) {
    IoResult r = medium_.read(lba, good, to);
    // The medium is asked just for blocks ahead of the known fault, so an error of its own comes
    // first and replaces it in the answer.
    if (!r.ok) {
      *bytes = (r.bad_lba - lba) * bs;
      return failed(kUnc, r.bad_lba, static_cast<uint16_t>(count));
    }
  }
  if (bad.lba != UINT64_MAX) return failed(bad.error, bad.lba, static_cast<uint16_t>(count));
  return ok(lba);
}

Result SataDrive::write(uint64_t lba, uint64_t count, std::span<const uint8_t> out) {
  // The medium only reads from the host's bytes.
  std::span<uint8_t> all(const_cast<uint8_t*>(out.data()), out.size());
  // The size offered goes along separately, so that the shared write() can refuse a short buffer
  // before touching the medium.
  return write(lba, count, Pieces(&all, 1), out.size());
}

Result SataDrive::write(uint64_t lba, uint64_t count, Pieces from, uint64_t offered) {
  standby_ = false;
  ++io_counts_.writes;
  io_counts_.write_blocks += count;
  uint32_t bs = medium_.block_size();
  // Checked before anything is written: a host that offers too few bytes changes no block, and
  // short_data tells the caller why the command was aborted.
  if (offered < count * bs) {
    Result r = failed(kAbrt, lba, static_cast<uint16_t>(count));
    r.short_data = true;
    return r;
  }
  Bad bad = first_bad(lba, count, true);
  uint64_t good = bad.lba == UINT64_MAX ? count : bad.lba - lba;
  // Counts the blocks that reached the medium, and marks are erased for those alone. A write of
  // 100-107 that the medium stops at 104 repairs 100-103 and leaves the later marks.
  uint64_t written = good;
  IoResult r;
  if (good) {
    r = medium_.write(lba, good, from);
    if (!r.ok) written = r.bad_lba - lba;
  }
  // Writing a block gives it a good ECC again.
  uncorrectable_.erase(uncorrectable_.lower_bound(lba), uncorrectable_.lower_bound(lba + written));
  // The medium's own error lies ahead of the one from first_bad(), so it is reported first.
  if (!r.ok) return failed(kIdnf, r.bad_lba, static_cast<uint16_t>(count));
  if (bad.lba != UINT64_MAX) return failed(bad.error, bad.lba, static_cast<uint16_t>(count));
  return ok(lba);
}

// Reads into a scratch buffer and throws the data away. Chunks of 256 blocks bound the memory for
// a full 65,536-block request; 600 blocks take chunks of 256, 256 and 88. The first failing chunk
// ends the command with that chunk's registers.
Result SataDrive::verify(uint64_t lba, uint64_t count) {
  std::vector<uint8_t> scratch;
  constexpr uint64_t kChunk = 256;
  for (uint64_t done = 0; done < count;) {
    uint64_t n = std::min(kChunk, count - done);
    Result r = read(lba + done, n, scratch);
    if (r.regs.status & kErr) return r;
    done += n;
  }
  return ok(lba);
}

Result SataDrive::set_features(const Taskfile& tf) {
  // The subcommand is in the low byte. The write cache setting is stored and shows up in IDENTIFY;
  // the transfer mode, SATA feature and look-ahead requests succeed without changing anything.
  switch (tf.features & 0xFF) {
    case kFeatureEnableWriteCache:
      write_cache_ = true;
      return ok();
    case kFeatureDisableWriteCache:
      write_cache_ = false;
      return ok();
    case kFeatureSetTransferMode:
    case 0x10:  // enable a SATA feature
    case 0x90:  // disable a SATA feature
    case 0x55:  // read look-ahead off
    case 0xAA:  // read look-ahead on
      return ok();
    default:
      return aborted(tf);
  }
}

Result SataDrive::smart(const Taskfile& tf, std::vector<uint8_t>& in) {
  if (tf.lba_mid() != kSmartLbaMid || tf.lba_high() != kSmartLbaHigh) return aborted(tf);
  uint8_t sub = static_cast<uint8_t>(tf.features);
  // ENABLE is handled before the check below, as it must work while SMART is off; the other
  // subcommands abort then.
  if (sub == kSmartEnable) {
    smart_enabled_ = true;
    return ok();
  }
  if (!smart_enabled_) return aborted(tf);
  switch (sub) {
    case kSmartDisable:
      smart_enabled_ = false;
      return ok();
    case kSmartReturnStatus: {
      Result r = ok();
      // A tripped drive answers LBA 0x2CF400, a healthy one 0xC24F00.
      r.regs.lba = smart_tripped_ ? (kSmartTrippedHigh << 16 | kSmartTrippedMid << 8)
                                  : (kSmartLbaHigh << 16 | kSmartLbaMid << 8);
      return r;
    }
    case kSmartReadData: {
      // Revision 16, attribute 5 (reallocated sectors) and on a solid-state
      // drive 0xAD (wear levelling), off-line data collection never started.
      in.assign(512, 0);
      // Attribute entries are 12 bytes long and start at byte 2, so the second begins at 14.
      // Within an entry the number is at +0, flags at +1, the current value at +3 and the worst at
      // +4.
      in[0] = 0x10;
      in[2] = 5;
      in[3] = 0x33;
      // A tripped drive shows 1, under the threshold of 36 that SMART READ THRESHOLDS gives for
      // this attribute; otherwise it shows 100.
      in[5] = smart_tripped_ ? 1 : 100;
      in[6] = 100;
      if (solid_state()) {
        in[14] = kAttributeWear;
        in[15] = 0x32;
        // Worn out means 5, under this attribute's threshold of 10.
        in[17] = worn_out_ ? 5 : 100;
        in[18] = in[17];
      }
      seal_log_page(in.data());
      return ok();
    }
    case kSmartReadThresholds: {
      // The same entries: attribute number and threshold.
      in.assign(512, 0);
      // Entries sit at the same offsets as in the data page, so a host can pair them by position
      // or by number.
      in[0] = 0x10;
      in[2] = 5;
      in[3] = 36;
      if (solid_state()) {
        in[14] = kAttributeWear;
        in[15] = 10;
      }
      seal_log_page(in.data());
      return ok();
    }
    case kSmartReadLog:
      // The SCT status log is the one log offered here, and just as a single page.
      if (tf.lba_low() != kLogSctStatus || (tf.count & 0xFF) != 1) return aborted(tf);
      in = sct_status();
      return ok();
    case 0xD4:  // EXECUTE OFF-LINE IMMEDIATE
      return ok();
    default:
      return aborted(tf);
  }
}

Result SataDrive::read_log(const Taskfile& tf, std::vector<uint8_t>& in) {
  uint8_t log = tf.lba_low();
  // The page number is split: its low byte is in LBA 15:8 and its high byte in LBA 39:32. LBA
  // 0x0100000010 names log 0x10, page 0x0100.
  uint32_t page = tf.lba_mid() | static_cast<uint32_t>((tf.lba >> 24) & 0xFF00);
  uint32_t pages = tf.count;
  // The logs here have one page, so page 0 with a count of 1 is the one request that passes.
  if (pages == 0 || page + pages > 1) return aborted(tf);
  if (log == kLogDirectory) {
    in.assign(512, 0);
    in[0] = 0x01;  // version 1
    // The directory has a 16-bit page count for each log address, at twice the address: log 0x10
    // is at byte 32.
    in[2 * kLogNcqError] = 1;
    if (solid_state()) in[2 * kLogWear] = 1;
    return ok();
  }
  if (log == kLogWear && solid_state()) {
    in = wear_log();
    return ok();
  }
  // Answering this log is how a host gets the drive out of the error state without a reset, so
  // run() lets it through while queue_error_ is set.
  if (log == kLogNcqError) {
    // Outside the error state the log holds no error (a stale one would
    // name a command that did not fail).
    in = queue_error_ ? ncq_log_ : std::vector<uint8_t>(512);
    if (!queue_error_) seal_log_page(in.data());
    // Reading the log ends the error state: the device takes commands again.
    queue_error_ = false;
    return ok();
  }
  return aborted(tf);
}

Result SataDrive::write_uncorrectable(const Taskfile& tf) {
  uint8_t mode = static_cast<uint8_t>(tf.features);
  // The accepted modes have the same effect here: the blocks are marked, and the choice of mode is
  // not kept.
  if (mode != kUncorrectablePseudo && mode != kUncorrectableFlagged && mode != 0x5A && mode != 0xA5)
    return aborted(tf);
  uint64_t n = ext_count(tf.count);
  // The whole range is checked before the first mark is set, so a refused command marks nothing.
  // The subtraction cannot wrap after the first test.
  if (tf.lba >= medium_.blocks() || n > medium_.blocks() - tf.lba)
    return failed(kIdnf | kAbrt, tf.lba, tf.count);
  for (uint64_t i = 0; i < n; ++i) uncorrectable_.insert(tf.lba + i);
  return ok(tf.lba);
}

Result SataDrive::download_microcode(const Taskfile& tf, std::span<const uint8_t> out) {
  uint8_t mode = static_cast<uint8_t>(tf.features);
  // Block count: count 7:0 and LBA 7:0 (as bits 15:8); the offset, in
  // blocks, in LBA 23:8.
  uint64_t blocks = (tf.count & 0xFF) | static_cast<uint64_t>(tf.lba_low()) << 8;
  // Mode 0x03 sends the image in segments, mode 0x07 whole and without an offset. Count 0x10 with
  // LBA 0x000802 means 0x0210 = 528 blocks at offset 8 * 512 = 4096.
  uint64_t offset = mode == 0x03 ? ((tf.lba >> 8) & 0xFFFF) * kSectorBytes : 0;
  if ((mode != 0x03 && mode != 0x07) || blocks == 0) return aborted(tf);
  uint64_t bytes = blocks * kSectorBytes;
  if (out.size() < bytes) {
    Result r = aborted(tf);
    r.short_data = true;
    return r;
  }
  // Counts the commands that brought enough data, including single segments and images refused
  // below.
  ++microcode_downloads_;
  // Bytes offered beyond the block count are left out of the image.
  std::span<const uint8_t> data = out.first(bytes);
  DriveFirmwareDownload::Result r = mode == 0x07 ? download_.whole(data) : download_.segment(offset, data);
  if (r == DriveFirmwareDownload::Result::Refused) return aborted(tf);
  if (r == DriveFirmwareDownload::Result::Applied) {
    // From here on IDENTIFY DEVICE reports the new revision.
    identity_.firmware = download_.revision();
    // The listener runs with mu_ held, so calling a locking method of this drive from it,
    // firmware() for one, would deadlock. It gets the new revision as its argument instead.
    if (firmware_listener_) firmware_listener_(identity_.firmware);
  }
  return ok();
}

std::string SataDrive::firmware() const {
  std::lock_guard lk(mu_);
  return identity_.firmware;
}

void SataDrive::on_firmware_applied(std::function<void(const std::string&)> listener) {
  std::lock_guard lk(mu_);
  firmware_listener_ = std::move(listener);
}

ata::Registers SataDrive::accept_queued_locked(const SataCommand& c) {
  // The tag is in count 7:3, so a count of 0x28 is tag 5. Tags run from 0 to the depth less one;
  // with a depth of 8, tag 8 is refused.
  int tag = (c.tf.count >> 3) & 0x1F;
  if (queue_error_ || identity_.ncq_depth <= 0 || tag >= identity_.ncq_depth)
    return {kStatusError, kAbrt, c.tf.lba, c.tf.count, c.tf.device};
  return {kDrdy, 0, c.tf.lba, c.tf.count, c.tf.device};
}

// Records the failure for the NCQ error log and blocks further commands. The page is cleared
// first, so nothing from an earlier failure remains, and sealed last, once its bytes are final.
void SataDrive::queue_failed_locked(int tag, const ata::Registers& regs, bool non_queued) {
  queue_error_ = true;
  std::fill(ncq_log_.begin(), ncq_log_.end(), 0);
  // Bit 7 says that the failing command was not a queued one, in which case there is no tag to
  // name.
  ncq_log_[0] = non_queued ? 0x80 : static_cast<uint8_t>(tag & 0x1F);
  ncq_log_[2] = regs.status;
  ncq_log_[3] = regs.error;
  for (int i = 0; i < 3; ++i) {
    // The LBA is split as in a register FIS: bits 23:0 go to bytes 4-6 and bits 47:24 to bytes
    // 8-10. For LBA 0x010203040506 bytes 4-6 are 06 05 04 and bytes 8-10 are 03 02 01.
    ncq_log_[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(regs.lba >> (8 * i));
    ncq_log_[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(regs.lba >> (24 + 8 * i));
  }
  ncq_log_[7] = regs.device;
  ncq_log_[12] = static_cast<uint8_t>(regs.count);
  ncq_log_[13] = static_cast<uint8_t>(regs.count >> 8);
  seal_log_page(ncq_log_.data());
}

// Decodes the first block, count and direction of commands that transfer blocks; for others it
// returns false and leaves the outputs unset. It does not check the range against the medium,
// which is left to first_bad(). It takes no lock, since it is called with mu_ held.
bool SataDrive::block_range(const Taskfile& tf, uint64_t* lba, uint64_t* count, bool* write) const {
  switch (tf.command) {
    case kReadSectors:
    case kReadDma:
    case kWriteSectors:
    case kWriteDma:
      *lba = tf.lba28();
      *count = count28(tf.count);
      break;
    case kReadSectorsExt:
    case kReadDmaExt:
    case kWriteSectorsExt:
    case kWriteDmaExt:
      // A drive without 48-bit addressing refuses these commands, and run() turns the false into
      // an abort.
      if (!identity_.lba48) return false;
      *lba = tf.lba;
      *count = ext_count(tf.count);
      break;
    // Queued commands carry the sector count in features, because the count field holds the tag.
    case kReadFpdmaQueued:
    case kWriteFpdmaQueued:
      *lba = tf.lba;
      *count = ext_count(tf.features);
      break;
    default:
      return false;
  }
  *write = tf.command == kWriteSectors || tf.command == kWriteDma || tf.command == kWriteSectorsExt ||
           tf.command == kWriteDmaExt || tf.command == kWriteFpdmaQueued;
  return true;
}

uint64_t SataDrive::in_place_bytes(const SataCommand& c) const {
  uint64_t lba, count;
  bool write;
  // The plan is checked too, since block_range() alone would accept a queued command on a drive
  // with NCQ off.
  if (plan(c).transfer == Transfer::None || !block_range(c.tf, &lba, &count, &write)) return 0;
  return count * medium_.block_size();
}

bool SataDrive::blocks_moved(const SataCommand& c, uint64_t* lba, uint64_t* count, uint32_t* block_size) const {
  bool write;
  // Verifies have no data phase, so they report no blocks here although they read the medium.
  if (plan(c).transfer == Transfer::None || !block_range(c.tf, lba, count, &write)) return false;
  *block_size = medium_.block_size();
  return true;
}

// Adds the verify commands to those of block_range(), so that a failure rule over a block range
// matches them as well.
bool SataDrive::medium_block(const SataCommand& c, uint64_t* lba) const {
  uint64_t count;
  bool write;
  switch (c.tf.command) {
    case kReadVerifySectors:
      *lba = c.tf.lba28();
      return true;
    case kReadVerifySectorsExt:
      *lba = c.tf.lba;
      // The LBA is set even when this returns false; take_rule() then goes by the task file's LBA
      // instead.
      return identity_.lba48;
    default:
      return block_range(c.tf, lba, &count, &write);
  }
}

Result SataDrive::run_in_place(const SataCommand& c, Pieces data, uint64_t* in_bytes) {
  uint64_t lba, count;
  bool to_medium;
  // After an NCQ error the device takes nothing but the error log.
  if (queue_error_ || !block_range(c.tf, &lba, &count, &to_medium)) return aborted(c.tf);
  if (!to_medium) return read(lba, count, data, in_bytes);
  uint64_t offered = 0;
  // The host's memory may come in several pieces; their sum is what write() compares with the size
  // of the command.
  for (const auto& piece : data) offered += piece.size();
  return write(lba, count, data, offered);
}

Result SataDrive::run(const SataCommand& c, std::span<const uint8_t> out, std::vector<uint8_t>& in) {
  const Taskfile& tf = c.tf;
  // The error log may be read by PIO or by DMA; both end the error state.
  bool log_read = (tf.command == kReadLogExt || tf.command == kReadLogDmaExt) && tf.lba_low() == kLogNcqError;
  // After an NCQ error the device takes nothing but the error log.
  if (queue_error_ && !log_read) return aborted(tf);
  uint64_t n;
  switch (tf.command) {
    case kIdentifyDevice:
      in = identify_bytes(identify_device(identity_, medium_.blocks(), write_cache_, smart_enabled_));
      return ok();
    case kReadSectors:
    case kReadDma:
    case kReadSectorsExt:
    case kReadDmaExt:
    case kReadFpdmaQueued:
    case kWriteSectors:
    case kWriteDma:
    case kWriteSectorsExt:
    case kWriteDmaExt:
    case kWriteFpdmaQueued: {
      uint64_t lba, count;
      bool to_medium;
      if (!block_range(tf, &lba, &count, &to_medium)) return aborted(tf);
      return to_medium ? write(lba, count, out) : read(lba, count, in);
    }
    case kReadVerifySectors:
      return verify(tf.lba28(), count28(tf.count));
    case kReadVerifySectorsExt:
      // Checked here because verify commands do not pass through block_range().
      if (!identity_.lba48) return aborted(tf);
      n = ext_count(tf.count);
      return verify(tf.lba, n);
    case kFlushCache:
    case kFlushCacheExt:
      // Flushing just counts, whether or not the write cache is on.
      ++flushes_;
      return ok();
    case kCheckPowerMode:
      // A count of 0x00 means standby and 0xFF active or idle. Reads, writes and verifies wake the
      // drive, as read() and write() clear standby_.
      return ok(0, standby_ ? 0x00 : 0xFF);
    case kStandbyImmediate:
      standby_ = true;
      return ok();
    case kIdleImmediate:
      standby_ = false;
      return ok();
    case kSetFeatures:
      return set_features(tf);
    case kSmart:
      return smart(tf, in);
    case kReadLogExt:
    case kReadLogDmaExt:
      return read_log(tf, in);
    case kWriteUncorrectableExt:
      return write_uncorrectable(tf);
    case kDownloadMicrocode:
    case kDownloadMicrocodeDma:
      return download_microcode(tf, out);
    default:  // NOP always aborts; so does anything the drive does not know
      return aborted(tf);
  }
}

}  // namespace zksim
