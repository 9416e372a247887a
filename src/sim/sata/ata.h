// The ATA command interface between a SATA host port and a device: the
// task file of a Register Host-to-Device FIS, the registers a device answers
// with, and the commands, status and error bits the drive models know.
#pragma once

#include <cstdint>

namespace zksim::ata {

// Status register.
constexpr uint8_t kBsy = 0x80;
constexpr uint8_t kDrdy = 0x40;
constexpr uint8_t kDf = 0x20;
constexpr uint8_t kDsc = 0x10;
constexpr uint8_t kDrq = 0x08;
constexpr uint8_t kErr = 0x01;
constexpr uint8_t kStatusGood = kDrdy | kDsc;       // 0x50
constexpr uint8_t kStatusError = kDrdy | kDsc | kErr;  // 0x51

// Error register.
constexpr uint8_t kIcrc = 0x80;
constexpr uint8_t kUnc = 0x40;
constexpr uint8_t kMc = 0x20;
constexpr uint8_t kIdnf = 0x10;
constexpr uint8_t kMcr = 0x08;
constexpr uint8_t kAbrt = 0x04;
constexpr uint8_t kNm = 0x02;

// Commands.
enum Command : uint8_t {
  kNop = 0x00,
  kDeviceReset = 0x08,
  kReadSectors = 0x20,
  kReadSectorsExt = 0x24,
  kReadDmaExt = 0x25,
  kReadLogExt = 0x2F,
  kWriteSectors = 0x30,
  kWriteSectorsExt = 0x34,
  kWriteDmaExt = 0x35,
  kReadVerifySectors = 0x40,
  kReadVerifySectorsExt = 0x42,
  kWriteUncorrectableExt = 0x45,
  kReadLogDmaExt = 0x47,
  kReadFpdmaQueued = 0x60,
  kWriteFpdmaQueued = 0x61,
  kDownloadMicrocode = 0x92,
  kDownloadMicrocodeDma = 0x93,
  kPacket = 0xA0,
  kIdentifyPacketDevice = 0xA1,
  kSmart = 0xB0,
  kReadDma = 0xC8,
  kWriteDma = 0xCA,
  kStandbyImmediate = 0xE0,
  kIdleImmediate = 0xE1,
  kCheckPowerMode = 0xE5,
  kFlushCache = 0xE7,
  kFlushCacheExt = 0xEA,
  kIdentifyDevice = 0xEC,
  kSetFeatures = 0xEF,
};

// SMART subcommands (features) and the signature the command carries in
// LBA 15:8 and 23:16; RETURN STATUS answers with the same pair, or with the
// swapped pair when a threshold is exceeded.
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;
constexpr uint8_t kSmartReadLog = 0xD5;
constexpr uint8_t kSmartEnable = 0xD8;
constexpr uint8_t kSmartDisable = 0xD9;
constexpr uint8_t kSmartReturnStatus = 0xDA;
constexpr uint8_t kSmartLbaMid = 0x4F, kSmartLbaHigh = 0xC2;
constexpr uint8_t kSmartTrippedMid = 0xF4, kSmartTrippedHigh = 0x2C;

// SET FEATURES subcommands.
constexpr uint8_t kFeatureEnableWriteCache = 0x02;
constexpr uint8_t kFeatureSetTransferMode = 0x03;
constexpr uint8_t kFeatureDisableWriteCache = 0x82;

// WRITE UNCORRECTABLE EXT features: pseudo-uncorrectable (logged as a media
// error) and flagged (not logged); 0x5A and 0xA5 are the vendor forms.
constexpr uint8_t kUncorrectablePseudo = 0x55;
constexpr uint8_t kUncorrectableFlagged = 0xAA;

// Log addresses.
constexpr uint8_t kLogDirectory = 0x00;
constexpr uint8_t kLogNcqError = 0x10;
constexpr uint8_t kLogWear = 0xB6;       // a solid-state drive's wear and power-on hours
constexpr uint8_t kLogSctStatus = 0xE0;  // SMART READ LOG: SCT status with the temperatures
constexpr uint8_t kAttributeWear = 0xAD;

// Registers of the first FIS a device sends after a reset.
constexpr uint32_t kSignatureAta = 0x00000101;
constexpr uint32_t kSignatureAtapi = 0xEB140101;
constexpr uint8_t kAtapiLbaMid = 0x14, kAtapiLbaHigh = 0xEB;

constexpr uint32_t kSectorBytes = 512;

// The task file of a Register Host-to-Device FIS.
struct Taskfile {
  uint8_t command = 0;
  uint16_t features = 0;  // 15:8 from FIS byte 11
  uint16_t count = 0;     // 15:8 from FIS byte 13
  uint64_t lba = 0;       // bytes 4-6 and 8-10: 48 bits
  uint8_t device = 0;
  uint8_t control = 0;

  uint8_t lba_low() const { return static_cast<uint8_t>(lba); }
  uint8_t lba_mid() const { return static_cast<uint8_t>(lba >> 8); }
  uint8_t lba_high() const { return static_cast<uint8_t>(lba >> 16); }
  // The 28-bit address of the older commands: LBA 27:24 in device 3:0.
  uint64_t lba28() const { return (lba & 0xFFFFFF) | (static_cast<uint64_t>(device & 0x0F) << 24); }
};

// What a device answers with: the registers of its Device-to-Host FIS.
struct Registers {
  uint8_t status = kStatusGood;
  uint8_t error = 0;
  uint64_t lba = 0;
  uint16_t count = 0;
  uint8_t device = 0;
};

}  // namespace zksim::ata
