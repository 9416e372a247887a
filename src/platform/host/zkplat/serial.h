// The server's serial console keyboard: the bytes typed at it, in order,
// until the firmware reads them (vmk_SerialKbHit, vmk_SerialGetChar). Empty
// unless a tool or a test types: a server without a terminal on its serial
// port has no key waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

namespace zkplat {

class SerialKeyboard {
 public:
  void type(std::string_view bytes);
  // Bytes typed and not read yet.
  size_t pending() const;
  // The next byte (0-255), or -1 when none waits.
  int take();
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<uint8_t> keys_;
};

}  // namespace zkplat
