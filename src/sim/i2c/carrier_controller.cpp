// A drive carrier's controller beyond its plain registers: the tray-data
// EEPROM behind the page register and window, the write protection, and
// the bootloader that takes firmware records through register 58.
#include <algorithm>

#include "i2c/backplane.h"
#include "zkplat/kernel.h"

namespace zksim {

namespace {

constexpr uint32_t kRegisters = 256;
constexpr uint32_t kKeyReg = 4, kStatusReg = 6, kPageReg = 7, kProtectReg = 11, kRecordReg = 58, kWindow = 128;
constexpr uint32_t kPage = 128, kEeprom = 256, kRecordBuffer = 32;
constexpr uint8_t kInBootloader = 0x01, kTypeValid = 0x80;
constexpr uint8_t kTaken = 0xAA, kRefused = 0x55, kKeyAnswer = 'P';
constexpr int64_t kTick = 10'000'000;
// The bootloader is running within 100 ticks of the key, and the new
// firmware within 400 ticks of the last record.
constexpr int64_t kEnterNs = 90 * kTick, kLeaveNs = 390 * kTick;
constexpr uint16_t kVersionAddress = 0x1800;
constexpr uint8_t kLastRecord = 0xFF, kSingleByte = 0xFC;
const std::string kKey = "KV4_LDRMX";

int64_t now() {
  zkplat::Kernel* k = zkplat::Kernel::running();
  return k ? k->clock().now_ns() : 0;
}

std::unique_ptr<ByteStore> erased(const std::string& path) {
  return std::make_unique<ByteStore>(kEeprom, path, [](uint8_t* p, size_t n) { std::fill(p, p + n, 0xFF); });
}

}  // namespace

void DriveCarrier::carrier_power_on(const CarrierDesc& d) {
  eeprom_ = erased("");
  boot_ = d.in_bootloader;
  type_valid_ = !d.in_bootloader;
}

// Replaces the store, so bytes written to the earlier one are not carried over.
void DriveCarrier::keep_eeprom(const std::string& path) { eeprom_ = erased(path); }

bool DriveCarrier::in_bootloader() {
  advance();
  return boot_;
}

// Applies whichever deadlines have passed; -1 means none is pending. Callers run it before they
// look at boot_, since nothing else moves the state on.
void DriveCarrier::advance() {
  const int64_t t = now();
  if (enter_at_ >= 0 && t >= enter_at_) {
    enter_at_ = -1;
    boot_ = true;
    type_valid_ = true;
  }
  if (leave_at_ >= 0 && t >= leave_at_) {
    leave_at_ = -1;
    key_taken_ = false;
    // A stuck carrier stays in the bootloader and keeps its old version, though the key answer has
    // already ended.
    if (!stuck_) {
      boot_ = false;
      if (new_version_ >= 0) regs()[2] = static_cast<uint8_t>(new_version_);
      new_version_ = -1;
    }
  }
}

void DriveCarrier::begin(bool read) {
  advance();
  // A read keeps pointer_, which the preceding write of an offset has set.
  if (read) return;
  offset_seen_ = false;
  torn_ = false;
  record_write_ = false;
  record_.clear();
  window_.clear();
}

bool DriveCarrier::take(uint8_t byte) {
  if (!offset_seen_) {
    offset_seen_ = true;
    pointer_ = byte;
    record_write_ = byte == kRecordReg;
    return true;
  }
  if (record_write_) {
    if (record_.size() >= kRecordBuffer) return false;
    record_.push_back(byte);
    return true;
  }
  if (pointer_ >= kRegisters) return false;  // a transfer stops at the last register
  if (pointer_ >= kWindow) {
    if (regs()[kProtectReg]) return false;
    // Only the first window byte of a write can use up a tear. That byte is accepted and still
    // stored by commit; the following ones are refused.
    if (window_.empty() && torn_writes_ > 0) {
      --torn_writes_;
      torn_ = true;
    } else if (torn_) {
      return false;
    }
    // Only bit 0 of the page register counts: page 1 with register 130 lands at 128 + 2 = 130.
    // Bytes wait here until commit, so an abandoned write leaves the EEPROM unchanged.
    window_.emplace_back((regs()[kPageReg] & 1u) * kPage + (pointer_ - kWindow), byte);
  } else if (pointer_ == kKeyReg) {
    key_ += static_cast<char>(byte);
    // Keeps the last nine characters, so stray bytes before the key do not spoil it.
    if (key_.size() > kKey.size()) key_.erase(0, key_.size() - kKey.size());
    if (key_ == kKey && !no_key_ && !boot_) {
      key_taken_ = true;
      enter_at_ = now() + kEnterNs;
    }
    regs()[kKeyReg] = byte;
  } else if (pointer_ != kStatusReg) {
    regs()[pointer_] = byte;
  }
  ++pointer_;
  return true;
}

uint8_t DriveCarrier::give() {
  advance();
  uint8_t b;
  if (pointer_ >= kWindow) {
    b = eeprom_->data()[(regs()[kPageReg] & 1u) * kPage + (pointer_ - kWindow)];
  } else if (pointer_ == kStatusReg) {
    b = static_cast<uint8_t>((boot_ ? kInBootloader : 0) | (boot_ && type_valid_ ? kTypeValid : 0));
  } else if (pointer_ == kKeyReg) {
    b = key_taken_ ? kKeyAnswer : regs()[kKeyReg];
  } else if (pointer_ == kRecordReg) {
    b = ack_;
  } else if (pointer_ == 1 && boot_ && !type_valid_) {
    b = 0xFF;  // not a type until the bootloader says so
  } else {
    b = regs()[pointer_];
  }
  ++pointer_;
  return b;
}

bool DriveCarrier::commit() {
  if (record_write_ && !record_.empty()) take_record();
  if (!window_.empty()) {
    for (const auto& [at, byte] : window_) eeprom_->data()[at] = byte;
    ++eeprom_writes_;
  }
  record_.clear();
  window_.clear();
  return false;
}

void DriveCarrier::abandon() {
  record_.clear();
  window_.clear();
}

void DriveCarrier::take_record() {
  advance();
  const std::vector<uint8_t>& r = record_;
  // A record is either the single byte kSingleByte or a count plus five framing bytes. For
  // example, 01 18 00 00 06 E1 has 1 + 5 bytes, sums to 0 and announces version 6.
  bool whole = r.size() == 1 ? r[0] == kSingleByte : r.size() >= 5 && r.size() == r[0] + 5u;
  uint8_t sum = 0;
  for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
  if (r.size() > 1 && sum != 0) whole = false;
  if (!boot_ || !whole || reject_ > 0) {
    // The count also falls for records that would have been refused anyway.
    if (reject_ > 0) --reject_;
    ++records_refused_;
    ack_ = kRefused;
    return;
  }
  ++records_taken_;
  ack_ = kTaken;
  if (r.size() == 1) return;
  const uint16_t address = static_cast<uint16_t>(r[1] << 8 | r[2]);
  if (address == kVersionAddress && r[3] == 0 && r[0] >= 1) new_version_ = r[4];
  // Only starts the wait; advance later leaves the bootloader and puts the new version in register
  // 2.
  if (r[3] == kLastRecord) leave_at_ = now() + kLeaveNs;
}

}  // namespace zksim
