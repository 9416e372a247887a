// The cache module's backup controller (I2C 0xA6) and its super-capacitor.
// One byte per register:
//
//   0   control and status 1: bits 0-2 state (1 idle), 0x48 brown-out (BRN
//       with 0x40), 0x40 alone BDtF (backup to flash failed), 0x80 FCD
//       (restore done), 0x10 cache not safe; writing 0x80 clears FCD, BRN
//       and BDtF, writing 0x08 sets BRN
//   1   control and status 2: the capacitor's fault (0x20 short circuit,
//       0x40 open circuit, 0x80 voltage out of range)
//   2   control and status 3: bit 0 flash erase needed, 0x04 previous
//       charge error, 0x08 charging, 0x10 charged, 0x20 capacitor not
//       attached, 0x40 charge error; bits 0 and 2 written as ones clear
//   6   the capacitor's temperature, degrees Celsius (30 unless the test
//       sets another; 0, 254 and 255 mean no reading)
//   14  firmware version, 15 image id ('A' application, 'S' bootloader)
//   16-21 counters, high byte first: backups, backup failures, brown-outs
//   24-29 the capacitor's temperature history: over-temperature count, peak,
//       averages over a day, a week, a year and three years
//   30  1 written clears BDtF
//   31  bootloader entry: one byte, then the nine-byte key below
//   33  flash erase: 1 written starts one (it takes kEraseNs of firmware
//       time); reads bit 0 erasing, bit 1 complete, bit 2 needed (register
//       2's bit 0)
//   36  firmware subversion
//   58  program data (bootloader): one Intel HEX record per write (its
//       bytes); reads 0 once the record is taken, 0xE2 for a record whose
//       checksum is wrong, 0xE1 for anything else; a data record at
//       kVersionAddress carries the new firmware's version and subversion
//   60  program end (bootloader): any write; reads 0 and the application
//       runs again (with the version the image carried)
//
// What the controller keeps over a power loss (the state of register 0,
// the erase-needed bit, the counters, its firmware, whether the flash holds
// the memory's image) is kept in a small text file beside the other images.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "i2c/i2c_device.h"

namespace zksim {

class BackupController : public I2cDevice {
 public:
  static constexpr uint8_t kAddress = 0xA6;
  static constexpr uint8_t kIdle = 0x01, kBrn = 0x08, kBdtf = 0x40, kFcd = 0x80;
  static constexpr std::array<uint8_t, 9> kBootKey{0x5A, 0xC3, 0x1E, 0x96, 0x4B, 0xD2, 0x78, 0x0F, 0xE1};
  static constexpr int64_t kEraseNs = 3'000'000'000;  // an erase of the flash
  static constexpr uint32_t kRestoreTime = 0x2A;      // what a restore reports, in the option ROM's units
  static constexpr uint16_t kVersionAddress = 0x3FF0;  // where a firmware image keeps its version
  static constexpr uint32_t kCapTemperature = 6, kTemperatureHistory = 24;
  static constexpr uint8_t kDefaultCapDegrees = 30;

  enum class Capacitor { Charged, Charging, Absent, Short, Open, Voltage, ChargeError };

  // `path` is the state file (empty: nothing kept); `charge_seconds` > 0
  // starts with a drained capacitor that is charged after that much
  // firmware time.
  BackupController(std::string path, int64_t charge_seconds);

  // Model side (firmware time from the running kernel's clock).
  void set_capacitor(Capacitor c, int64_t charge_ns = 0);
  bool capacitor_charged() const;
  std::string capacitor_text() const;
  void set_capacitor_temperature(uint8_t degrees) { regs_[kCapTemperature] = degrees; }
  uint8_t reg(uint32_t r) const { return regs_[r % regs_.size()]; }
  uint8_t& raw(uint32_t r) { return regs_[r % regs_.size()]; }
  // The flash holds the memory's image (a backup not yet erased).
  bool held() const { return held_; }
  // At power-on: what the last power loss left. Restored: the option ROM
  // copied the flash back (FCD); the hand-over then carries bit 0 of the
  // flash status and a restore time.
  bool restored() const { return restored_; }
  bool brownout() const { return (regs_[0] & kBrn) != 0; }

  // Power loss with backup power enabled (or not): the controller saves
  // the memory to flash when it can; returns what happened to the memory:
  // kept (brown-out or flash backup) or lost. `flash_took_it` false: the
  // flash did not take the memory's image whole, and the backup fails as
  // it does without the capacitor's charge.
  enum class Loss { Kept, Lost };
  Loss power_loss(bool backup_enabled, bool brownout, bool flash_took_it);
  void save() const;
  // Loads the next firmware (as a bootloader left it) for tests: the
  // application is not running.
  void leave_in_bootloader() { regs_[15] = 'S'; }

 protected:
  void begin(bool read) override;
  bool take(uint8_t byte) override;
  uint8_t give() override;
  bool commit() override;
  void abandon() override { bytes_.clear(); }

 private:
  void refresh();
  void apply_write(uint8_t reg, const std::vector<uint8_t>& data);
  void bump(uint32_t reg);
  static int64_t now();

  std::string path_;
  std::array<uint8_t, 64> regs_{};
  std::vector<uint8_t> bytes_;  // the open write: offset, then data
  uint32_t pointer_ = 0;
  Capacitor cap_ = Capacitor::Charged;
  int64_t charged_at_ = 0;
  bool charge_error_seen_ = false;
  bool held_ = false;
  bool restored_ = false;
  bool boot_armed_ = false;  // register 31's first byte came
  int64_t erase_done_at_ = -1;
  bool erase_complete_ = false;
  uint8_t program_status_ = 0;
  int new_version_ = -1, new_subversion_ = -1;  // from the image being programmed
};

}  // namespace zksim
