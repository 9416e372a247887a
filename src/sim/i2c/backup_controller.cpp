/*
 * Models a controller that saves memory to flash on a power loss, seen through 64 byte registers.
 * A bus write gathers its bytes in take, and commit hands offset and data to apply_write; a read
 * runs refresh once, then give walks the registers. Charging and erasing have no timers: refresh
 * compares stored deadlines with the kernel's clock and rebuilds the status bits. power_loss
 * decides whether the memory survives, and save writes the lasting state to a text file that the
 * constructor reads back.
 */
#include "i2c/backup_controller.h"

#include <algorithm>
#include <iterator>
#include <fstream>
#include <sstream>

#include "zkplat/kernel.h"

namespace zksim {

namespace {

constexpr uint8_t kEraseNeeded = 0x01, kPrevChargeError = 0x04, kCharging = 0x08, kCharged = 0x10,
                  kNotAttached = 0x20, kChargeError = 0x40;
constexpr uint32_t kCounters = 16, kClearBdtf = 30, kBootEntry = 31, kErase = 33, kSubversion = 36,
                   kProgramData = 58, kProgramEnd = 60;

}  // namespace

// Time reads 0 while no kernel runs, so a 5 s charge set then falls due at 5 s on the kernel's
// clock.
int64_t BackupController::now() {
  zkplat::Kernel* k = zkplat::Kernel::running();
  return k ? k->clock().now_ns() : 0;
}

BackupController::BackupController(std::string path, int64_t charge_seconds)
    : I2cDevice(kAddress), path_(std::move(path)) {
  faults().write_cycle = 0;
  regs_[0] = kIdle;
  regs_[kCapTemperature] = kDefaultCapDegrees;
  // Over-temperature count, peak, and the averages of a day, a week, a year
  // and three years.
  const uint8_t history[6] = {0, 41, 31, 30, 29, 28};
  std::copy(std::begin(history), std::end(history), regs_.begin() + kTemperatureHistory);
  regs_[14] = 20;
  regs_[15] = 'A';
  if (!path_.empty()) {
    std::ifstream in(path_);
    std::string key;
    unsigned v;
    // The file holds pairs of a word and a number, except that "counters" is followed by six byte
    // values. An unknown word is skipped with its number, and a word without a number ends the
    // load.
    while (in >> key) {
      if (key == "counters") {
        for (uint32_t i = 0; i < 6 && (in >> v); ++i) regs_[kCounters + i] = static_cast<uint8_t>(v);
        continue;
      }
      if (!(in >> v)) break;
      if (key == "status1") regs_[0] = static_cast<uint8_t>(v);
      else if (key == "erase-needed") regs_[2] = v ? kEraseNeeded : 0;
      else if (key == "held") held_ = v != 0;
      else if (key == "version") regs_[14] = static_cast<uint8_t>(v);
      else if (key == "subversion") regs_[kSubversion] = static_cast<uint8_t>(v);
      else if (key == "image") regs_[15] = static_cast<uint8_t>(v);
    }
  }
  // Taken once from the loaded state, so it stays true after a write clears kFcd in register 0.
  restored_ = (regs_[0] & kFcd) != 0;
  if (charge_seconds > 0) set_capacitor(Capacitor::Charging, charge_seconds * 1'000'000'000);
  refresh();
}

void BackupController::save() const {
  if (path_.empty()) return;
  std::ofstream out(path_, std::ios::trunc);
  out << "status1 " << unsigned{regs_[0]} << "\nerase-needed " << (regs_[2] & kEraseNeeded) << "\nheld "
      << (held_ ? 1 : 0) << "\nversion " << unsigned{regs_[14]} << "\nsubversion " << unsigned{regs_[kSubversion]}
      << "\nimage " << unsigned{regs_[15]} << "\ncounters";
  for (uint32_t i = 0; i < 6; ++i) out << " " << unsigned{regs_[kCounters + i]};
  out << "\n";
}

void BackupController::set_capacitor(Capacitor c, int64_t charge_ns) {
  // Leaving the charge error is only noted here; the refresh below turns the note into
  // kPrevChargeError.
  if (cap_ == Capacitor::ChargeError && c != Capacitor::ChargeError) charge_error_seen_ = true;
  cap_ = c;
  charged_at_ = c == Capacitor::Charging ? now() + charge_ns : 0;
  refresh();
}

// Checks the deadline itself, because cap_ still says Charging until the next refresh.
bool BackupController::capacitor_charged() const {
  return cap_ == Capacitor::Charged || (cap_ == Capacitor::Charging && now() >= charged_at_);
}

std::string BackupController::capacitor_text() const {
  switch (cap_) {
    case Capacitor::Charged: return "charged";
    case Capacitor::Charging: {
      int64_t left = charged_at_ - now();
      if (left <= 0) return "charged";
      std::ostringstream o;
      // Rounds up, so 1.2 s left shows as 2 s and a capacitor still charging does not show 0 s.
      o << "charging " << (left + 999'999'999) / 1'000'000'000 << " s";
      return o.str();
    }
    case Capacitor::Absent: return "absent";
    case Capacitor::Short: return "short";
    case Capacitor::Open: return "open";
    case Capacitor::Voltage: return "voltage";
    case Capacitor::ChargeError: return "charge-error";
  }
  return "?";
}

// The registers that follow the capacitor and the erase.
void BackupController::refresh() {
  if (cap_ == Capacitor::Charging && now() >= charged_at_) cap_ = Capacitor::Charged;
  // Just these two latched bits carry over; the others are rebuilt from cap_ each time.
  uint8_t r2 = regs_[2] & (kEraseNeeded | kPrevChargeError);
  if (charge_error_seen_) {
    r2 |= kPrevChargeError;
    charge_error_seen_ = false;
  }
  switch (cap_) {
    case Capacitor::Charged: r2 |= kCharged; break;
    case Capacitor::Charging: r2 |= kCharging; break;
    case Capacitor::Absent: r2 |= kNotAttached; break;
    case Capacitor::ChargeError: r2 |= kChargeError; break;
    default: break;
  }
  regs_[2] = r2;
  regs_[1] = cap_ == Capacitor::Short ? 0x20 : cap_ == Capacitor::Open ? 0x40 : cap_ == Capacitor::Voltage ? 0x80 : 0;
  // A deadline of -1 means no erase is running. Once it passes, the flash holds no image, but
  // kEraseNeeded stays set until a write to register 2 clears it.
  if (erase_done_at_ >= 0 && now() >= erase_done_at_) {
    erase_done_at_ = -1;
    erase_complete_ = true;
    held_ = false;
  }
  // After an erase completes with kEraseNeeded still set, this reads 2 + 4 = 6.
  regs_[kErase] = static_cast<uint8_t>((erase_done_at_ >= 0 ? 1 : 0) | (erase_complete_ ? 2 : 0) |
                                       ((regs_[2] & kEraseNeeded) ? 4 : 0));
}

// Adds one to a big-endian 16-bit counter that sticks at its top: 0x00FF becomes 0x0100, while
// 0xFFFF stays.
void BackupController::bump(uint32_t reg) {
  uint32_t v = (regs_[reg] << 8 | regs_[reg + 1]) + 1;
  if (v > 0xFFFF) v = 0xFFFF;
  regs_[reg] = static_cast<uint8_t>(v >> 8);
  regs_[reg + 1] = static_cast<uint8_t>(v);
}

// The branches are tried in order: a brown-out keeps the memory without using the flash, then a
// charged capacitor with a good flash write keeps it, and otherwise an enabled backup counts as
// failed. With backup disabled, register 0 ends as kIdle, no counter moves and the memory is lost.
BackupController::Loss BackupController::power_loss(bool backup_enabled, bool brownout, bool flash_took_it) {
  // Runs first so that an erase already due completes instead of being cancelled by the next line.
  refresh();
  erase_done_at_ = -1;  // an erase under way stops; the bit stays set
  Loss loss = Loss::Lost;
  uint8_t state = kIdle;
  if (backup_enabled && capacitor_charged() && brownout) {
    state |= kBrn | kBdtf;  // a brown-out reads 0x48
    bump(kCounters + 4);
    loss = Loss::Kept;
  } else if (backup_enabled && capacitor_charged() && flash_took_it) {
    state |= kFcd;
    held_ = true;
    regs_[2] |= kEraseNeeded;
    bump(kCounters);
    loss = Loss::Kept;
  } else if (backup_enabled) {
    state |= kBdtf;
    bump(kCounters + 2);
  }
  regs_[0] = state;
  save();
  return loss;
}

void BackupController::begin(bool read) {
  bytes_.clear();
  // Refreshing at the start and not per byte gives one read a consistent set of status registers.
  if (read) refresh();
}

bool BackupController::take(uint8_t byte) {
  if (bytes_.size() >= 64) return false;
  bytes_.push_back(byte);
  // Set at once, so a write of the offset alone selects where the next read begins.
  if (bytes_.size() == 1) pointer_ = byte % regs_.size();
  return true;
}

uint8_t BackupController::give() {
  uint8_t b = regs_[pointer_];
  pointer_ = (pointer_ + 1) % static_cast<uint32_t>(regs_.size());
  return b;
}

bool BackupController::commit() {
  // A lone offset changes nothing, and this check lets apply_write rely on data[0] being there.
  if (bytes_.size() >= 2) apply_write(bytes_[0], std::vector<uint8_t>(bytes_.begin() + 1, bytes_.end()));
  bytes_.clear();
  return false;
}

void BackupController::apply_write(uint8_t reg, const std::vector<uint8_t>& data) {
  bool boot = regs_[15] != 'A';
  switch (reg) {
    case 0:
      // kFcd wins when both bits are written: 0x88 clears all three flags and sets none.
      if (data[0] & kFcd) regs_[0] &= static_cast<uint8_t>(~(kFcd | kBrn | kBdtf));
      else if (data[0] & kBrn) regs_[0] |= kBrn | kBdtf;
      break;
    case 2:
      // Written ones clear: 0x01 drops kEraseNeeded and leaves kPrevChargeError alone.
      regs_[2] &= static_cast<uint8_t>(~(data[0] & (kEraseNeeded | kPrevChargeError)));
      if (data[0] & kEraseNeeded) erase_complete_ = false;
      refresh();
      break;
    case kClearBdtf:
      if (data[0] == 1) regs_[0] &= static_cast<uint8_t>(~kBdtf);
      break;
    case kBootEntry:
      // One byte of any value arms the entry. The next write here must be the whole key; a wrong
      // one disarms it, and the arming byte has to be sent again.
      if (data.size() == 1) {
        boot_armed_ = true;
      } else if (boot_armed_ && data.size() == kBootKey.size() && std::equal(data.begin(), data.end(), kBootKey.begin())) {
        regs_[15] = 'S';
        boot_armed_ = false;
      } else {
        boot_armed_ = false;
      }
      break;
    case kErase:
      // A start during a running erase is ignored, so it cannot push the deadline back.
      if ((data[0] & 1) && erase_done_at_ < 0) {
        erase_complete_ = false;
        erase_done_at_ = now() + kEraseNs;
      }
      refresh();
      break;
    case kProgramData:
      // A record: count, address (2), type, data, checksum; the bytes sum to 0.
      if (boot && data.size() >= 5 && data.size() == static_cast<size_t>(data[0]) + 5) {
        uint8_t sum = 0;
        for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
        program_status_ = sum == 0 ? 0 : 0xE2;
        // Example: 02 3F F0 00 05 01 C9 sums to 0 and gives version 5, subversion 1. The count of
        // at least 2 keeps data[5] from being the checksum.
        if (sum == 0 && data[3] == 0 && data[0] >= 2 && (data[1] << 8 | data[2]) == kVersionAddress) {
          new_version_ = data[4];
          new_subversion_ = data[5];
        }
      } else {
        program_status_ = 0xE1;
      }
      regs_[kProgramData] = program_status_;
      break;
    case kProgramEnd:
      regs_[kProgramEnd] = boot ? 0 : 0xE1;
      if (boot) {
        regs_[15] = 'A';
        // The version changes only now, not when its record arrives; an image without a version
        // record keeps the old numbers.
        if (new_version_ >= 0) {
          regs_[14] = static_cast<uint8_t>(new_version_);
          regs_[kSubversion] = static_cast<uint8_t>(new_subversion_);
        }
      }
      new_version_ = new_subversion_ = -1;
      break;
    default:
      for (size_t i = 0; i < data.size(); ++i) regs_[(reg + i) % regs_.size()] = data[i];
      break;
  }
  save();
}

}  // namespace zksim
