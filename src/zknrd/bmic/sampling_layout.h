// The layouts of the sampling snapshot (ORLIN_INIT) and of the host's
// wellness block (WRITE_WELLNESS) where the command set leaves them to the
// controller: the firmware builds and parses them with these offsets and
// management tools (zknrd-sim's decoder among them) read them the same way.
// Multi-byte numbers are little-endian.
#pragma once

#include "kernel/types.h"

namespace sampling {

// Snapshot: u32 version, u32 section mask, then four sections in this
// order, each starting with its u32 length in bytes (4 when not asked for).
constexpr u32 kVersion = 6;
constexpr u32 kMaxReply = 12436;
constexpr u32 kMaskBits = 0x17FFFFF;
constexpr u32 kController = 0x10000;
constexpr u32 kLogicalDrives = 0x20000;
constexpr u32 kEnclosuresOther = 0x40000;     // boxes without an enclosure processor
constexpr u32 kEnclosuresManaged = 0x80000;   // boxes managed by an enclosure processor
constexpr u32 kDrivesOther = 0x100000;        // positions the device table does not mark
constexpr u32 kDrivesMarked = 0x200000;       // positions marked in the device table

// Controller section: 64 bytes after the length.
constexpr u32 kControllerSize = 64;
namespace ctl {
constexpr u32 kPciSlot = 0, kPciBus = 1, kPciDevice = 2, kPciFunction = 3;
constexpr u32 kSubsystemId = 4;     // u32
constexpr u32 kProductId = 8;       // 16 bytes of text
constexpr u32 kSerial = 24;         // 16 bytes of text
constexpr u32 kFirmware = 40;       // 4 bytes of text
constexpr u32 kValue32 = 44;        // u8: 32
constexpr u32 kValue64 = 45;        // u8: 64
constexpr u32 kLastLockup = 46;     // u8
constexpr u32 kTemperature = 47;    // u8 reading, 255 without a sensor
constexpr u32 kCaution = 48;        // u8 caution threshold, 255 without a sensor
constexpr u32 kMaximum = 49;        // u8 maximum seen, 0 without a sensor
constexpr u32 kAsicLetter = 50;     // a character
}  // namespace ctl

// Record sections: u16 count and u16 record size after the length.
constexpr u32 kLogicalRecord = 40;
namespace unit {
constexpr u32 kUnit = 0;             // u16
constexpr u32 kExpandPending = 2;    // u8
constexpr u32 kIdentifier = 4;       // 16 bytes
constexpr u32 kArray = 20;           // u8
constexpr u32 kFaultTolerance = 21;  // u8
constexpr u32 kState = 22;           // u8: the volume state
constexpr u32 kDriveCount = 23;      // u8: drives of the unit
constexpr u32 kBlockSize = 24;       // u32: 512 shifted by the unit's exponent
constexpr u32 kBlocks = 28;          // u64, in those blocks
}  // namespace unit

constexpr u32 kEnclosureRecord = 76;
namespace box {
constexpr u32 kIndex = 0, kFlags = 2, kModel = 4, kSerial = 20, kRevision = 60;
constexpr u32 kBayCount = 64;        // the box byte at 64
constexpr u32 kHighestTemp = 66, kLowestThreshold = 67;
constexpr u32 kPortName = 68;        // the connector's two characters, byte-swapped
constexpr u32 kBoxOnPort = 70;
constexpr u32 kStatus = 71;          // three status bytes of the enclosure
constexpr u32 kStatusBits = 74;
}  // namespace box

constexpr u32 kDriveRecord = 112;
namespace drive {
constexpr u32 kNumber = 0, kState = 2, kVendor = 4, kModel = 12, kSerial = 28, kFirmware = 68;
constexpr u32 kArray = 72, kBox = 74, kBay = 76, kKind = 78;
constexpr u32 kTemperature = 79, kThreshold = 80, kMaximum = 81, kFailureReason = 82;
// The three counters: media errors logged, hot plugs, power-on hours.
constexpr u32 kMediaErrors = 84, kHotPlugs = 88, kPowerOnHours = 92;
constexpr u32 kTotalBlocks = 96, kBlockSize = 104, kEraseProgress = 106, kPaths = 108;
// State bits.
constexpr u16 kPresent = 1u << 0, kNonDisk = 1u << 1, kConfigured = 1u << 2, kSpare = 1u << 3;
constexpr u16 kExpanding = 1u << 4, kRebuilding = 1u << 5, kFailedEverywhere = 1u << 6;
constexpr u16 kOverheated = 1u << 7, kAbsentOrSpunDown = 1u << 8, kErrorState = 1u << 9;
constexpr u16 kMarked = 1u << 10;
}  // namespace drive

// Wellness block: 16384 bytes; "<HW>" then tagged records up to byte 512;
// the option ROM's messages from byte 12800.
constexpr u32 kWellnessSize = 16384;
constexpr u32 kRecordsEnd = 512;
constexpr u32 kPostLog = 12800;
constexpr u32 kPostLogMax = 2048;
// "TD": century, year, month, day, hour, minute, second, hundredths; BCD.
constexpr u32 kTimeBytes = 8;
// "IV": entries of 10 bytes: the Int13 unit, flags (bit 0 removable), the
// 8-byte LUN address as two big-endian words.
constexpr u32 kInt13Entry = 10;

}  // namespace sampling
