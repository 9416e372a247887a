/*
 * Keeps typed serial input in a locked queue, oldest byte first. vmk_SerialType adds bytes,
 * vmk_SerialKbHit tells whether some wait, and vmk_SerialGetChar takes one without blocking.
 */
#include "zkplat/serial.h"

#include "kernel/serial.h"
#include "zkplat/kernel.h"

namespace zkplat {

void SerialKeyboard::type(std::string_view bytes) {
  std::lock_guard lk(mu_);
  for (char c : bytes) keys_.push_back(static_cast<uint8_t>(c));
}

size_t SerialKeyboard::pending() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

int SerialKeyboard::take() {
  std::lock_guard lk(mu_);
  if (keys_.empty()) return -1;
  // Bytes were stored unsigned, so keys come back as 0 to 255 and can't be mistaken for the -1 of
  // an empty queue.
  int key = keys_.front();
  keys_.pop_front();
  return key;
}

void SerialKeyboard::clear() {
  std::lock_guard lk(mu_);
  keys_.clear();
}

}  // namespace zkplat

int vmk_SerialKbHit(void) { return zkplat::Kernel::get().serial_keyboard.pending() ? 1 : 0; }

int vmk_SerialGetChar(void) { return zkplat::Kernel::get().serial_keyboard.take(); }

void vmk_SerialType(const char* bytes, size_t length) {
  zkplat::Kernel::get().serial_keyboard.type(std::string_view(bytes, length));
}
