// The cache module's flash controller (IFC): window 4 of the ASIC (offsets
// below are from the window) in front of the two NAND devices.
//
//   0x000 control: bit 0 enabled, bit 1 backup armed (the controller copies
//         the memory to flash at a power loss), bit 2 restore (a 1 written
//         copies flash back to memory; reads 0 again once done)
//   0x004 flash address: bits 0-5 page, bits 6-17 block, 0x40000000 CE2
//   0x008 column (0-4223; for read id and set features the address byte)
//   0x00C command: bits 0-7 the ONFI code, bits 8-11 address cycles, bits
//         16-23 interface mode, bit 24 go: the command runs to its end in
//         the write of the length that follows. Codes: 0xFF reset, 0x90 read id, 0xEC parameter page,
//         0x70 status, 0xEF set features (0x10 in the first data byte of
//         feature 1 puts the device in sync mode), 0x60 erase block, 0x80
//         program, 0x00 read
//   0x010 length: bytes moved between the page buffer and the flash
//   0x014 transfer status: bit 2 the buffer moved (a 1 written clears)
//   0x01C event status: bit 2 the command ended (a 1 written clears)
//   0x02C access: 2 the firmware reaches the page buffer
//   0x030 timing (from the parameter page), 0x034 / 0x038 DQS delay of CE1
//         and CE2 (0-63), 0x03C flash write delay (0-31)
//   0x040 memory offset of the backup, 0x044 its size in MiB
//   0x048 first replacement sector, 0x04C replacement sectors
//   0x050-0x05C the four backup status block addresses
//   0x104 controller status: bit 4 ready
//   0x108 restore status (NVStat): bit 0 restore under way, bit 1 done
//   0x10C error conditions (IFCStat): bit 0 not initialised, bits 1-4 a
//         1- to 4-bit correctable flash error, bit 5 replacement sectors
//         exhausted, bit 6 early read failure overflow, bit 7 early read
//         failure, bit 8 memory uncorrectable overflow, bit 9 memory
//         uncorrectable
//   0x110 uncorrectable and 0x114 correctable error registers
//   0x300 page buffer port (8- or 32-bit; each access moves on), 0x304 its
//         byte position
//   (0x0C8, 0x0DC and 0x200-0x23F are the error and mask registers every
//   window has; the ASIC keeps them)
//   0x400-0xAFF the replacement table (448 words, as the bad-block table
//         holds them)
//
// Timing: in sync mode a read is good only while the device's DQS delay
// lies in its window, and a program only while the write delay does;
// outside them bytes come back, or go in, damaged. The windows are this
// model's: CE1 20-44, CE2 18-40, write delay 8-22.
#pragma once

#include <cstdint>
#include <vector>

#include "cachemod/flash_nand.h"

namespace zksim {

class FlashController {
 public:
  static constexpr uint32_t kControl = 0x000, kAddress = 0x004, kColumn = 0x008, kCommand = 0x00C, kLength = 0x010,
                            kTransfer = 0x014, kEvent = 0x01C, kAccess = 0x02C, kTiming = 0x030, kDqsCe1 = 0x034,
                            kDqsCe2 = 0x038, kWriteDelay = 0x03C, kStatus = 0x104, kNvStat = 0x108,
                            kIfcStat = 0x10C, kUncorrectable = 0x110, kCorrectable = 0x114, kPort = 0x300,
                            kPortPos = 0x304, kCam = 0x400;
  static constexpr uint32_t kCe2 = 0x40000000;
  static constexpr uint32_t kGo = 0x1000000;
  static constexpr uint32_t kDqsLow[2] = {20, 18}, kDqsHigh[2] = {44, 40};
  static constexpr uint32_t kWriteLow = 8, kWriteHigh = 22;

  struct Faults {
    bool never_ends = false;   // commands never set the event bit
    bool never_ready = false;  // the controller never reads ready
    int bad_id_byte = -1;      // the id's byte at this index reads 0x00
    // What a restore reports: its error conditions and uncorrectable error
    // register, or a restore that never ends.
    uint32_t restore_conditions = 0;
    uint32_t restore_uncorrectable = 0;
    bool restore_never_ends = false;
  };

  uint64_t read(uint32_t offset, unsigned size);
  void write(uint32_t offset, uint64_t value, unsigned size);

  NandFlash& flash() { return flash_; }
  Faults& faults() { return faults_; }
  bool sync_mode(uint32_t device) const { return sync_[device & 1]; }
  uint32_t reg(uint32_t offset) const;
  // Commands run since power-on.
  uint64_t commands() const { return commands_; }

 private:
  void run(uint32_t command);
  void set(uint32_t offset, uint32_t value);
  bool dqs_good(uint32_t device) const;
  bool write_delay_good() const;

  NandFlash flash_;
  Faults faults_;
  std::vector<uint8_t> regs_ = std::vector<uint8_t>(0x1000);
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(NandFlash::kPageBytes + 64, 0xFF);
  uint32_t pos_ = 0;
  bool go_ = false;
  bool sync_[2] = {false, false};
  uint8_t flash_status_[2] = {0xE0, 0xE0};
  uint64_t commands_ = 0;
};

}  // namespace zksim
