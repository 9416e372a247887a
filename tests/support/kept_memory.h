// The cache module's memory as a power cut left it in the flash of a data
// directory, for tests that read or edit it between two lives: the flash is
// read back into a buffer as the next power-on would, and `save` puts the
// buffer back in the flash as the cut did.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cachemod/flash_backup.h"
#include "cachemod/flash_nand.h"

namespace zktest {

class KeptMemory {
 public:
  // `size`: the module's memory, as the machine had it.
  KeptMemory(const std::string& data_dir, uint64_t size) : size_(size) {
    fd_ = ::memfd_create("kept-memory", MFD_CLOEXEC);
    ok_ = fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0 && flash_.open(data_dir + "/cache-flash.img");
    if (ok_) zksim::restore_from_flash(flash_, fd_, size);
  }
  ~KeptMemory() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptMemory(const KeptMemory&) = delete;
  KeptMemory& operator=(const KeptMemory&) = delete;

  bool ok() const { return ok_; }
  // Empty when the range is not there.
  std::vector<uint8_t> read(uint64_t offset, size_t n) const {
    std::vector<uint8_t> b(n);
    if (!ok_ || offset + n > size_ || ::pread(fd_, b.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
      b.clear();
    return b;
  }
  bool write(uint64_t offset, const std::vector<uint8_t>& bytes) {
    return ok_ && offset + bytes.size() <= size_ &&
           ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(bytes.size());
  }
  // The edited memory goes back to the flash.
  bool save() {
    if (!ok_) return false;
    zksim::backup_to_flash(flash_, fd_, size_);
    return true;
  }

 private:
  uint64_t size_;
  int fd_ = -1;
  bool ok_ = false;
  zksim::NandFlash flash_;
};

}  // namespace zktest
