/*
 * Moves blocks between a caller's memory and a store while showing injected faults. A read or
 * write first asks check for the first block that must fail, moves only the blocks before it
 * through the virtual do_read or do_write, and turns a short move into a failure at the block it
 * stopped in. A write then heals faults under the blocks it stored, and a read flips bits in the
 * data it delivered. The fault lists have their own mutex, which is not held while the store moves
 * data. One store keeps lazily made chunks of memory, the other a regular file.
 */
#include "media/medium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zksim {

// Finds the lowest block of the run that must fail, from the end of the medium and the injected
// faults together. With 100 blocks, a run of 5 at 98 fails at 100, so the caller still moves
// blocks 98 and 99.
IoResult Medium::check(uint64_t lba, uint64_t count, bool write) const {
  uint64_t first_bad = UINT64_MAX;
  // Comparing count with what is left, and only once lba is known to be inside, keeps the test
  // from wrapping for huge values. The max gives lba itself when the run starts beyond the end.
  if (lba >= blocks_ || count > blocks_ - lba) first_bad = std::max(lba, blocks_);
  std::lock_guard lk(fault_mu_);
  for (const auto& [start, f] : faults_) {
    uint64_t end = start + f.first;
    // Both ranges are half open, so a fault that ends exactly at lba does not touch the run.
    if (end <= lba || start >= lba + count) continue;
    bool hits = f.second == Fault::Both ||
                (write ? f.second == Fault::WriteError
                       : f.second == Fault::ReadError || f.second == Fault::ReadErrorUntilWritten);
    // A fault that began before the run fails at the run's first block: one at 10 for 5 blocks
    // makes a read at 12 fail at 12.
    if (hits) first_bad = std::min(first_bad, std::max(start, lba));
  }
  if (first_bad == UINT64_MAX) return {};
  return {false, first_bad};
}

// A run the image could not move whole fails at the block the move stopped
// in, unless a fault failed it earlier.
static void stopped_at(IoResult* r, uint64_t lba, uint64_t moved_bytes, uint32_t block_size) {
  // Division rounds down to the block left incomplete: 1300 bytes moved from block 10, at 512
  // bytes a block, fail block 12.
  uint64_t at = lba + moved_bytes / block_size;
  if (r->ok || at < r->bad_lba) *r = {false, at};
}

IoResult Medium::read(uint64_t lba, uint64_t count, void* buf) {
  IoResult r = check(lba, count, false);
  // bad_lba is at least lba when check fails, so this cannot go below zero; it is zero when the
  // first block is the bad one.
  uint64_t good = r.ok ? count : r.bad_lba - lba;
  if (good) {
    uint64_t moved = do_read(lba * block_size_, good * block_size_, buf);
    if (moved < good * block_size_) {
      stopped_at(&r, lba, moved, block_size_);
      good = r.bad_lba - lba;
    }
  }
  // The flip is made in the caller's buffer after the move, so the stored data stays intact and
  // reads true again once the faults are cleared. The bound uses the lowered good, so blocks that
  // were not delivered are left alone.
  std::lock_guard lk(fault_mu_);
  for (auto it = corrupt_.lower_bound(lba); it != corrupt_.end() && *it < lba + good; ++it)
    static_cast<uint8_t*>(buf)[(*it - lba) * block_size_] ^= 1;
  return r;
}

IoResult Medium::write(uint64_t lba, uint64_t count, const void* buf) {
  IoResult r = check(lba, count, true);
  uint64_t good = r.ok ? count : r.bad_lba - lba;
  if (good) {
    uint64_t moved = do_write(lba * block_size_, good * block_size_, buf);
    if (moved < good * block_size_) {
      stopped_at(&r, lba, moved, block_size_);
      good = r.bad_lba - lba;
    }
    // Only blocks stored whole are healed; a block the store stopped inside keeps its read error.
    if (good) heal(lba, good);
  }
  return r;
}

IoResult Medium::read(uint64_t lba, uint64_t count, Pieces to) {
  IoResult r = check(lba, count, false);
  uint64_t good = r.ok ? count : r.bad_lba - lba;
  uint64_t offset = lba * block_size_, left = good * block_size_;
  for (auto piece = to.begin(); left && piece != to.end(); ++piece) {
    uint64_t n = std::min<uint64_t>(left, piece->size());
    uint64_t moved = do_read(offset, n, piece->data());
    if (moved < n) {
      // The bytes moved are counted from the start of the run, over all pieces so far. With two
      // 700-byte pieces at block 0, a stop 100 bytes into the second gives 800 bytes, so block 1
      // of 512 bytes fails.
      stopped_at(&r, lba, offset + moved - lba * block_size_, block_size_);
      good = r.bad_lba - lba;
      break;
    }
    offset += n;
    left -= n;
  }
  std::lock_guard lk(fault_mu_);
  auto piece = to.begin();
  uint64_t piece_start = 0;  // where *piece starts in the run
  // The corrupt blocks come in rising order, so the piece cursor only moves forward. With pieces
  // of 300 and 724 bytes, the run's second 512-byte block starts at byte 212 of the second piece.
  for (auto it = corrupt_.lower_bound(lba); it != corrupt_.end() && *it < lba + good; ++it) {
    uint64_t at = (*it - lba) * block_size_;
    while (piece != to.end() && at >= piece_start + piece->size()) piece_start += (piece++)->size();
    if (piece == to.end()) break;  // pieces shorter than the run: nothing of it was read there
    (*piece)[at - piece_start] ^= 1;
  }
  return r;
}

IoResult Medium::write(uint64_t lba, uint64_t count, Pieces from) {
  IoResult r = check(lba, count, true);
  uint64_t good = r.ok ? count : r.bad_lba - lba;
  uint64_t offset = lba * block_size_, left = good * block_size_;
  // Each piece is a separate move into the store, so pieces written before a refusal stay written.
  for (auto piece = from.begin(); left && piece != from.end(); ++piece) {
    uint64_t n = std::min<uint64_t>(left, piece->size());
    uint64_t moved = do_write(offset, n, piece->data());
    if (moved < n) {
      stopped_at(&r, lba, offset + moved - lba * block_size_, block_size_);
      good = r.bad_lba - lba;
      break;
    }
    offset += n;
    left -= n;
  }
  if (good) heal(lba, good);
  return r;
}

// Blocks written good are reallocated: a read error that a write heals is
// gone from them (the rest of its range keeps it).
void Medium::heal(uint64_t lba, uint64_t count) {
  std::lock_guard lk(fault_mu_);
  uint64_t end = lba + count;
  // Remainders wait here until the walk is over, because the one on the left has the same key as
  // the entry being erased. A fault at 10 for 10 blocks, after a write of blocks 13 and 14,
  // becomes one at 10 for 3 and one at 15 for 5.
  std::vector<std::pair<uint64_t, std::pair<uint64_t, Fault>>> keep;
  for (auto it = faults_.begin(); it != faults_.end();) {
    uint64_t start = it->first, stop = start + it->second.first;
    if (it->second.second != Fault::ReadErrorUntilWritten || stop <= lba || start >= end) {
      ++it;
      continue;
    }
    if (start < lba) keep.push_back({start, {lba - start, Fault::ReadErrorUntilWritten}});
    if (stop > end) keep.push_back({end, {stop - end, Fault::ReadErrorUntilWritten}});
    it = faults_.erase(it);
  }
  for (auto& k : keep) faults_[k.first] = k.second;
}

void Medium::inject(uint64_t lba, uint64_t count, Fault fault) {
  std::lock_guard lk(fault_mu_);
  // Faults are keyed by their first block: a second one at the same lba replaces the first, while
  // ranges with other starts may overlap.
  faults_[lba] = {count, fault};
}

void Medium::corrupt(uint64_t lba) {
  std::lock_guard lk(fault_mu_);
  corrupt_.insert(lba);
}

void Medium::clear_faults() {
  std::lock_guard lk(fault_mu_);
  faults_.clear();
  corrupt_.clear();
}

size_t Medium::fault_count() const {
  std::lock_guard lk(fault_mu_);
  // Counts fault ranges, not the blocks in them, so a write that heals the middle of a range
  // raises the count by one.
  return faults_.size() + corrupt_.size();
}

// Needs mu_ held, even for a lookup, since it updates the remembered table. The remembered pointer
// stays good when the map rehashes, because the map owns each table through a pointer.
MemoryMedium::Table* MemoryMedium::table(uint64_t index) const {
  if (last_.first == index) return last_.second;
  auto it = tables_.find(index);
  if (it == tables_.end()) return nullptr;
  last_ = {index, it->second.get()};
  return last_.second;
}

// Chunk 5000 is slot 904 of table 1.
uint8_t* MemoryMedium::find(uint64_t chunk) const {
  Table* t = table(chunk / kTableChunks);
  return t ? (*t)[chunk % kTableChunks].get() : nullptr;
}

// Call only after find gave null for this chunk: the reset below would free the data of an
// existing one, and resident_ would count it twice.
uint8_t* MemoryMedium::make(uint64_t chunk) {
  Table* t = table(chunk / kTableChunks);
  if (!t) {
    auto& slot = tables_[chunk / kTableChunks];
    slot = std::make_unique<Table>();
    t = slot.get();
    last_ = {chunk / kTableChunks, t};
  }
  auto& c = (*t)[chunk % kTableChunks];
  // A plain new leaves the memory as it is; make_unique would clear all 64 KiB before the write
  // covers it.
  c.reset(new uint8_t[kChunk]);
  ++resident_;
  return c.get();
}

uint64_t MemoryMedium::do_read(uint64_t offset, uint64_t len, void* buf) {
  std::lock_guard lk(mu_);
  const uint64_t whole = len;
  auto* out = static_cast<uint8_t*>(buf);
  while (len) {
    // Each turn stops at a chunk boundary: 1000 bytes at offset 65000 move as 536 from chunk 0 and
    // 464 from chunk 1.
    uint64_t chunk = offset / kChunk, in = offset % kChunk, n = std::min(len, kChunk - in);
    if (const uint8_t* c = find(chunk))
      memcpy(out, c + in, n);
    else
      memset(out, 0, n);
    out += n;
    offset += n;
    len -= n;
  }
  return whole;
}

uint64_t MemoryMedium::do_write(uint64_t offset, uint64_t len, const void* buf) {
  std::lock_guard lk(mu_);
  const uint64_t whole = len;
  auto* in_buf = static_cast<const uint8_t*>(buf);
  while (len) {
    uint64_t chunk = offset / kChunk, in = offset % kChunk, n = std::min(len, kChunk - in);
    uint8_t* c = find(chunk);
    if (!c) {
      // A new chunk reads as zeros where this write does not cover it.
      c = make(chunk);
      memset(c, 0, in);
      memset(c + in + n, 0, kChunk - in - n);
    }
    memcpy(c + in, in_buf, n);
    in_buf += n;
    offset += n;
    len -= n;
  }
  return whole;
}

size_t MemoryMedium::resident_chunks() const {
  std::lock_guard lk(mu_);
  return resident_;
}

FileMedium::Image FileMedium::open_image(const std::string& path, uint64_t blocks, uint32_t block_size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open drive image " + path + ": " + strerror(errno));
  struct stat st;
  const char* why = nullptr;
  if (::fstat(fd, &st) != 0)
    why = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  if (why) {
    ::close(fd);
    throw std::runtime_error("cannot open drive image " + path + ": " + why);
  }
  // A 1000-byte image with 512-byte blocks is a drive of one block.
  if (st.st_size > 0) return {fd, static_cast<uint64_t>(st.st_size) / block_size};
  // The division keeps the product within INT64_MAX before it is computed. The truncate then
  // extends the empty file without writing data.
  if (blocks > static_cast<uint64_t>(INT64_MAX) / block_size ||
      ::ftruncate(fd, static_cast<off_t>(blocks * block_size)) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot size drive image " + path + ": " + strerror(err));
  }
  return {fd, blocks};
}

// The image is opened before the base class is built, because an existing file decides the block
// count that Medium is given.
FileMedium::FileMedium(const std::string& path, uint64_t blocks, uint32_t block_size)
    : FileMedium(path, open_image(path, blocks, block_size), block_size) {}

FileMedium::FileMedium(const std::string& path, Image image, uint32_t block_size)
    : Medium(image.blocks, block_size), path_(path), fd_(image.fd) {}

FileMedium::~FileMedium() {
  // The mutex members make the object impossible to copy, so the descriptor has one owner and is
  // closed once.
  if (fd_ >= 0) ::close(fd_);
}

// A move the image refuses (a full file system, a file-size limit, an I/O
// error) fails the block it stopped in, as a medium error of the drive; the
// first is said on standard error, once per image, and kept for failure().
void FileMedium::refused(const char* what, uint64_t offset, int err) {
  std::lock_guard lk(failure_mu_);
  if (!failure_.empty()) return;
  failure_ = std::string(what) + " of drive image " + path_ + " at byte " + std::to_string(offset) +
             " failed: " + (err ? strerror(err) : "end of file") + "; the drive reports a medium error there";
  fprintf(stderr, "zknrd-sim: %s\n", failure_.c_str());
}

std::string FileMedium::failure() const {
  std::lock_guard lk(failure_mu_);
  return failure_;
}

uint64_t FileMedium::do_read(uint64_t offset, uint64_t len, void* buf) {
  auto* p = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < len) {
    // One pread may return less than asked, hence the loop. Passing the offset leaves the shared
    // file position unused, so moves on several threads do not disturb each other.
    ssize_t n = ::pread(fd_, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      refused("a read", offset + done, errno);
      return done;
    }
    if (n == 0) {
      // Past the end of the file: a sparse image reads as zeros there.
      memset(p + done, 0, len - done);
      return len;
    }
    done += static_cast<uint64_t>(n);
  }
  return len;
}

uint64_t FileMedium::do_write(uint64_t offset, uint64_t len, const void* buf) {
  auto* p = static_cast<const uint8_t*>(buf);
  uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd_, p + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 is treated as a full file system; retrying it could loop forever.
    if (n <= 0) {
      refused("a write", offset + done, n < 0 ? errno : ENOSPC);
      return done;
    }
    done += static_cast<uint64_t>(n);
  }
  return len;
}

// A text of "0" also gives 0, so callers cannot tell it from an error.
uint64_t parse_size(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return 0;
  errno = 0;
  // Only the digits are handed over, which keeps out the blanks and signs strtoull would accept.
  // It reports overflow through errno alone, which is why errno is cleared first.
  unsigned long long v = strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  if (errno == ERANGE) return 0;
  std::string unit = text.substr(digits);
  uint64_t mul = 1;
  if (unit.empty() || unit == "B") mul = 1;
  else if (unit == "K" || unit == "KiB") mul = 1ull << 10;
  else if (unit == "M" || unit == "MiB") mul = 1ull << 20;
  else if (unit == "G" || unit == "GiB") mul = 1ull << 30;
  else if (unit == "T" || unit == "TiB") mul = 1ull << 40;
  else return 0;
  // Checked by division before multiplying: 16777215T still fits in 64 bits, 16777216T gives 0.
  if (v > UINT64_MAX / mul) return 0;
  return v * mul;
}

}  // namespace zksim
