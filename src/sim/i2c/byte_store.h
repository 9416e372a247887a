// The bytes of a small non-volatile device: in memory, or a file of the
// device's size mapped shared, so that what the device holds survives the
// process (a reboot of the simulated server).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zksim {

class ByteStore {
 public:
  // With an empty path the bytes live in memory. `factory` fills a store
  // that is new: always in memory, and for a file that did not exist or had
  // another size.
  ByteStore(size_t size, const std::string& path, const std::function<void(uint8_t*, size_t)>& factory);
  ~ByteStore();
  ByteStore(const ByteStore&) = delete;
  ByteStore& operator=(const ByteStore&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t* data_ = nullptr;
  std::vector<uint8_t> memory_;
  int fd_ = -1;
};

}  // namespace zksim
