/*
 * Keeps the contents of the NAND pages and a state byte for each, in an image file once open() has
 * succeeded and in a map until then. state_ is asked first: a page it calls erased reads as ones
 * without a look at the storage. A program merges the new data into the old page, stores the page,
 * then marks its state. State changes go to the file before state_, so memory does not claim what
 * the file refused.
 */
#include "cachemod/flash_nand.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zksim {

namespace {
constexpr uint8_t kErased = 0, kProgrammed = 1, kBad = 0x80;
}  // namespace

NandFlash::~NandFlash() {
  if (fd_ >= 0) ::close(fd_);
}

bool NandFlash::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // That is 524288 pages of 4224 bytes, 2214592512 in all, then the 524288 state bytes. Growing
  // the file fills it with zeros, and state 0 is erased, so a new image starts as blank flash.
  off_t size = static_cast<off_t>(kDataBytes + kPages);
  if (::lseek(fd, 0, SEEK_END) < size && ::ftruncate(fd, size) != 0) {
    ::close(fd);
    return false;
  }
  if (::pread(fd, state_.data(), kPages, static_cast<off_t>(kDataBytes)) != static_cast<ssize_t>(kPages)) {
    ::close(fd);
    return false;
  }
  // The former file is closed only now, when the new one has its full size and its states are
  // loaded.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  pages_.clear();
  return true;
}

void NandFlash::refused(const char* what, uint64_t offset, int err) const {
  if (!failure_.empty()) return;
  // An err of 0 stands for a short read, which sets no errno.
  failure_ = std::string(what) + " of flash image " + path_ + " at byte " + std::to_string(offset) + " failed: " +
             (err ? strerror(err) : "end of file") + "; the flash operation fails";
  fprintf(stderr, "zknrd-sim: %s\n", failure_.c_str());
}

void NandFlash::page_bytes(uint32_t idx, uint8_t* out) const {
  // Has to come before the file read: a hole in the sparse file reads as zeros, while erased flash
  // reads as ones.
  if (state_[idx] == kErased) {
    memset(out, 0xFF, kPageBytes);
    return;
  }
  if (fd_ >= 0) {
    const off_t at = static_cast<off_t>(idx) * kPageBytes;
    ssize_t got = ::pread(fd_, out, kPageBytes, at);
    if (got != kPageBytes) {
      refused("a read", static_cast<uint64_t>(at), got < 0 ? errno : 0);
      memset(out, 0xFF, kPageBytes);
    }
    return;
  }
  auto it = pages_.find(idx);
  if (it == pages_.end()) memset(out, 0xFF, kPageBytes);
  else memcpy(out, it->second.data(), kPageBytes);
}

bool NandFlash::store_page(uint32_t idx, const uint8_t* bytes) {
  if (fd_ >= 0) {
    const off_t at = static_cast<off_t>(idx) * kPageBytes;
    ssize_t put = ::pwrite(fd_, bytes, kPageBytes, at);
    if (put == kPageBytes) return true;
    // A short write leaves no errno, so it is reported as a full file system.
    refused("a write", static_cast<uint64_t>(at), put < 0 ? errno : ENOSPC);
    return false;
  }
  pages_[idx].assign(bytes, bytes + kPageBytes);
  return true;
}

bool NandFlash::set_state(uint32_t idx, uint8_t state) {
  if (fd_ >= 0) {
    const off_t at = static_cast<off_t>(kDataBytes + idx);
    ssize_t put = ::pwrite(fd_, &state, 1, at);
    if (put != 1) {
      refused("a write", static_cast<uint64_t>(at), put < 0 ? errno : ENOSPC);
      return false;
    }
  }
  // Reached only when the file took the byte, or when there is no file.
  state_[idx] = state;
  return true;
}

bool NandFlash::bad(uint32_t device, uint32_t block) const {
  return valid(device, block, 0) && ((state_[index(device, block, 0)] & kBad) || worn(device, block));
}

bool NandFlash::programmed(uint32_t device, uint32_t block, uint32_t page) const {
  return valid(device, block, page) && state_[index(device, block, page)] != kErased;
}

void NandFlash::mark_bad(uint32_t device, uint32_t block) {
  if (!valid(device, block, 0) || (state_[index(device, block, 0)] & kBad)) return;
  uint32_t idx = index(device, block, 0);
  std::vector<uint8_t> page(kPageBytes);
  // The page is read first so that only its marker byte changes and the data around it survives.
  page_bytes(idx, page.data());
  page[kPageData] = 0;
  if (store_page(idx, page.data())) set_state(idx, kProgrammed | kBad);
}

bool NandFlash::erase(uint32_t device, uint32_t block) {
  // Worn blocks are turned away here as well, because bad() covers both kinds.
  if (!valid(device, block, 0) || bad(device, block)) return false;
  uint32_t first = index(device, block, 0);
  bool held = false;
  for (uint32_t p = 0; p < kPagesPerBlock; ++p)
    if (state_[first + p] != kErased) {
      // A page the file still holds as programmed is not erased.
      if (!set_state(first + p, kErased)) return false;
      held = true;
    }
  // A block already erased holds nothing in the file either.
  if (!held) return true;
  // Only gives the room back. The states are already erased, so the old bytes can no longer be
  // read and the result of the punch does not matter.
  if (fd_ >= 0) {
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first) * kPageBytes,
                static_cast<off_t>(kPagesPerBlock) * kPageBytes);
  } else {
    // Indexes within a block are consecutive, so this half-open range is exactly its 64 pages.
    pages_.erase(pages_.lower_bound(first), pages_.lower_bound(first + kPagesPerBlock));
  }
  return true;
}

bool NandFlash::program(uint32_t device, uint32_t block, uint32_t page, uint32_t column, const uint8_t* data,
                        uint32_t length) {
  if (!valid(device, block, page) || column >= kPageBytes) return false;
  // A marked block refuses everything; a worn one still takes a program that starts at column 4096
  // or later, which is how its marker gets written.
  if ((state_[index(device, block, 0)] & kBad) || (worn(device, block) && column < kPageData)) return false;
  length = std::min(length, kPageBytes - column);
  uint32_t idx = index(device, block, page);
  std::vector<uint8_t> bytes(kPageBytes);
  page_bytes(idx, bytes.data());
  // ANDing keeps bits that are already 0: 0x3C programmed over 0xF0 leaves 0x30. An erased page
  // starts as ones and takes the data unchanged.
  for (uint32_t i = 0; i < length; ++i) bytes[column + i] &= data[i];
  if (!store_page(idx, bytes.data())) return false;
  // A page programmed before keeps its state, so a second program costs no state write.
  return state_[idx] != kErased || set_state(idx, kProgrammed);
}

void NandFlash::read(uint32_t device, uint32_t block, uint32_t page, uint32_t column, uint8_t* out,
                     uint32_t length) const {
  if (!valid(device, block, page) || column >= kPageBytes) {
    memset(out, 0xFF, length);
    return;
  }
  std::vector<uint8_t> bytes(kPageBytes);
  page_bytes(index(device, block, page), bytes.data());
  uint32_t n = std::min(length, kPageBytes - column);
  memcpy(out, bytes.data() + column, n);
  // A read does not run on into the next page: column 4200 with length 100 gives 24 stored bytes,
  // then 76 of 0xFF.
  if (n < length) memset(out + n, 0xFF, length - n);
}

}  // namespace zksim
