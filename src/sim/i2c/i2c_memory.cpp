/*
 * Turns bus bytes into memory or register contents. A write begins with the offset, which stays in
 * pointer_ for a later read to continue from. The memory holds data bytes in pending_ until commit
 * stores them, while the registers change inside take.
 */
#include "i2c/i2c_memory.h"

namespace zksim {

I2cMemory::I2cMemory(uint8_t address, std::unique_ptr<ByteStore> store, uint32_t page, int offset_bytes)
    : I2cDevice(address), store_(std::move(store)), page_(page ? page : 1), offset_bytes_(offset_bytes) {}

void I2cMemory::begin(bool read) {
  if (read) return;
  offset_seen_ = 0;
  new_pointer_ = 0;
  pending_.clear();
}

bool I2cMemory::take(uint8_t byte) {
  if (offset_seen_ < offset_bytes_) {
    new_pointer_ = (new_pointer_ << 8) | byte;
    // pointer_ changes only when the offset is complete, so a write cut short after one of two
    // offset bytes leaves the old position in force.
    if (++offset_seen_ == offset_bytes_) pointer_ = new_pointer_ % size();
    return true;
  }
  uint32_t base = pointer_ - pointer_ % page_;
  // With page 8 and pointer_ 14, base is 8 and four data bytes land at 14, 15, 8 and 9.
  uint32_t at = base + (pointer_ % page_ + static_cast<uint32_t>(pending_.size())) % page_;
  pending_.emplace_back(at % size(), byte);
  return true;
}

uint8_t I2cMemory::give() {
  uint8_t b = store_->data()[pointer_];
  pointer_ = (pointer_ + 1) % size();
  return b;
}

bool I2cMemory::commit() {
  if (pending_.empty()) return false;
  for (const auto& [at, byte] : pending_) store_->data()[at] = byte;
  pointer_ = (pending_.back().first + 1) % size();
  pending_.clear();
  ++page_writes_;
  return true;
}

void I2cMemory::abandon() { pending_.clear(); }

bool I2cMemory::readable() const {
  int64_t from = faults().unreadable_from;
  return from < 0 || pointer_ < from;
}

I2cRegisters::I2cRegisters(uint8_t address, uint32_t count) : I2cDevice(address), regs_(count ? count : 1, 0) {
  faults().write_cycle = 0;
}

void I2cRegisters::begin(bool read) {
  if (!read) offset_seen_ = false;
}

bool I2cRegisters::take(uint8_t byte) {
  if (!offset_seen_) {
    offset_seen_ = true;
    pointer_ = byte % regs_.size();
    return true;
  }
  regs_[pointer_] = byte;
  pointer_ = (pointer_ + 1) % static_cast<uint32_t>(regs_.size());
  return true;
}

uint8_t I2cRegisters::give() {
  uint8_t b = regs_[pointer_];
  pointer_ = (pointer_ + 1) % static_cast<uint32_t>(regs_.size());
  return b;
}

}  // namespace zksim
