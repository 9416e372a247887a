/*
 * Puts a device's bytes behind one pointer, whether they live in a vector or a shared file
 * mapping. The factory callback runs only on new contents.
 */
#include "i2c/byte_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace zksim {

ByteStore::ByteStore(size_t size, const std::string& path, const std::function<void(uint8_t*, size_t)>& factory)
    : size_(size) {
  if (path.empty()) {
    memory_.assign(size, 0);
    data_ = memory_.data();
    if (factory) factory(data_, size_);
    return;
  }
  struct stat st;
  // Must come before open, whose O_CREAT would make a missing file look like an existing one.
  bool fresh = ::stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot create " + path);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
  data_ = static_cast<uint8_t*>(p);
  if (fresh && factory) factory(data_, size_);
}

ByteStore::~ByteStore() {
  // No descriptor means the vector owns the bytes and nothing is mapped.
  if (fd_ < 0) return;
  ::msync(data_, size_, MS_SYNC);
  ::munmap(data_, size_);
  ::close(fd_);
}

}  // namespace zksim
