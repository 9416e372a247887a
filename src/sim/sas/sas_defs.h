// The message unit's system registers, messages and codes as the SAS
// adapter model serves them (the published message interface, version 2.0).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace zksim::mpi {

// System registers (offsets in the register BAR).
inline constexpr uint32_t kDoorbell = 0x00;
inline constexpr uint32_t kWriteSequence = 0x04;
inline constexpr uint32_t kHostDiagnostic = 0x08;
inline constexpr uint32_t kDiagRWData = 0x10;
inline constexpr uint32_t kDiagRWAddressLow = 0x14;
inline constexpr uint32_t kDiagRWAddressHigh = 0x18;
inline constexpr uint32_t kHostInterruptStatus = 0x30;
inline constexpr uint32_t kHostInterruptMask = 0x34;
inline constexpr uint32_t kReplyFreeHostIndex = 0x48;
inline constexpr uint32_t kReplyPostHostIndex = 0x6C;
inline constexpr uint32_t kHCBSize = 0x74;
// The two dwords of a request descriptor have adjacent offsets, low half first; the descriptor
// flags further down sit in the lowest byte of this one.
inline constexpr uint32_t kRequestDescriptorPostLow = 0xC0;
inline constexpr uint32_t kRequestDescriptorPostHigh = 0xC4;
// 64 KiB, which is far more than the registers above span: the last of them is at 0xC4.
inline constexpr uint32_t kBarSize = 0x10000;

// Doorbell.
inline constexpr uint32_t kStateReset = 0x0;
inline constexpr uint32_t kStateReady = 0x1;
inline constexpr uint32_t kStateOperational = 0x2;
inline constexpr uint32_t kStateFault = 0x4;
// The state values above are unshifted and belong in the top four bits of the doorbell:
// operational reads as 0x20000000. Shift the register right by this much before comparing, which
// also drops the flag below.
inline constexpr uint32_t kStateShift = 28;
// Bit 27, directly under the state field, so it can be set together with any state.
inline constexpr uint32_t kDoorbellUsed = 0x08000000;
// In a doorbell write the function takes the top byte, the same bits that hold the state and the
// used flag in a read. A handshake of 18 dwords is 0x42 << 24 | 18 << 16, or 0x42120000.
inline constexpr uint32_t kFunctionShift = 24;
// The count has eight bits before it would run into the function byte, so it must not exceed 255.
inline constexpr uint32_t kDwordsShift = 16;
// These codes go in the doorbell's top byte and are a separate set from the kFunc codes of message
// frames.
inline constexpr uint8_t kFnMessageUnitReset = 0x40;
inline constexpr uint8_t kFnIoUnitReset = 0x41;
inline constexpr uint8_t kFnHandshake = 0x42;

// HostInterruptStatus / HostInterruptMask.
inline constexpr uint32_t kIoc2SysDb = 0x00000001;
// The reply and doorbell bits have the same positions in the status and mask registers, so a
// status can be combined with a mask directly. The top two bits do not pair up: kSys2IocDb is bit
// 31 and kMaskReset is bit 30.
inline constexpr uint32_t kReplyInterrupt = 0x00000008;
inline constexpr uint32_t kSys2IocDb = 0x80000000;
inline constexpr uint32_t kMaskDoorbell = 0x00000001;
inline constexpr uint32_t kMaskReply = 0x00000008;
inline constexpr uint32_t kMaskReset = 0x40000000;

// HostDiagnostic.
inline constexpr uint32_t kDiagHoldIocReset = 0x002;
inline constexpr uint32_t kDiagResetAdapter = 0x004;
inline constexpr uint32_t kDiagResetHistory = 0x020;
inline constexpr uint32_t kDiagWriteEnable = 0x080;
inline constexpr uint32_t kDiagHcbMode = 0x100;
// The WriteSequence key that enables diagnostic writes.
inline constexpr uint32_t kWriteKey[6] = {0xF, 0x4, 0xB, 0x2, 0x7, 0xD};

// Functions.
inline constexpr uint8_t kFuncScsiIo = 0x00;
inline constexpr uint8_t kFuncTaskMgmt = 0x01;
inline constexpr uint8_t kFuncIocInit = 0x02;
inline constexpr uint8_t kFuncIocFacts = 0x03;
inline constexpr uint8_t kFuncConfig = 0x04;
inline constexpr uint8_t kFuncPortFacts = 0x05;
inline constexpr uint8_t kFuncPortEnable = 0x06;
inline constexpr uint8_t kFuncEventNotification = 0x07;
inline constexpr uint8_t kFuncEventAck = 0x08;
inline constexpr uint8_t kFuncSmpPassthrough = 0x1A;
inline constexpr uint8_t kFuncSasIoUnitControl = 0x1B;
inline constexpr uint8_t kFuncSataPassthrough = 0x1C;
// This and the next constant are operations of the SAS I/O unit control message, not functions.
// Their numbers overlap with the functions (0x08 is also kFuncEventAck), so never compare them
// with a message's function byte.
inline constexpr uint8_t kIoUnitRemoveDevice = 0x0D;
inline constexpr uint8_t kIoUnitPhyClearErrorLog = 0x08;
inline constexpr uint8_t kFuncFwDownload = 0x09;
inline constexpr uint8_t kFuncFwUpload = 0x12;
inline constexpr uint8_t kFuncToolbox = 0x17;
inline constexpr uint8_t kFuncDiagBufferPost = 0x1D;
inline constexpr uint8_t kFuncDiagRelease = 0x1E;

// Request descriptor flags (low byte of the low dword).
inline constexpr uint8_t kDescScsiIo = 0x00;
// The descriptor types are whole values rather than independent bits; SCSI I/O is 0, so it has to
// be tested by equality.
inline constexpr uint8_t kDescHighPriority = 0x06;
inline constexpr uint8_t kDescDefault = 0x08;

// Reply descriptor types.
inline constexpr uint8_t kReplyScsiIoSuccess = 0x00;
inline constexpr uint8_t kReplyAddress = 0x01;

// IOCStatus.
inline constexpr uint16_t kStatusSuccess = 0x0000;
inline constexpr uint16_t kStatusInvalidFunction = 0x0001;
inline constexpr uint16_t kStatusInternalError = 0x0004;
inline constexpr uint16_t kStatusInvalidField = 0x0007;
inline constexpr uint16_t kStatusInvalidState = 0x0008;
inline constexpr uint16_t kStatusConfigInvalidAction = 0x0020;
inline constexpr uint16_t kStatusConfigInvalidType = 0x0021;
inline constexpr uint16_t kStatusConfigInvalidPage = 0x0022;
inline constexpr uint16_t kStatusBusy = 0x0002;
inline constexpr uint16_t kStatusInvalidSgl = 0x0003;
inline constexpr uint16_t kStatusScsiInvalidDevHandle = 0x0042;
inline constexpr uint16_t kStatusScsiDeviceNotThere = 0x0043;
inline constexpr uint16_t kStatusScsiDataUnderrun = 0x0045;
inline constexpr uint16_t kStatusScsiTaskTerminated = 0x0048;
inline constexpr uint16_t kStatusScsiTaskMgmtFailed = 0x004A;
inline constexpr uint16_t kStatusScsiIocTerminated = 0x004B;
inline constexpr uint16_t kStatusDiagnosticReleased = 0x00A0;
// A flag added to a status, not a status of its own: an underrun with log information is 0x8045.
// Mask this bit off before comparing with the codes above.
inline constexpr uint16_t kStatusLogInfoAvailable = 0x8000;

// SCSIState of a SCSI I/O reply.
inline constexpr uint8_t kStateAutosenseValid = 0x01;
// Bits that may be set together. They share a prefix with the doorbell states but have nothing to
// do with them.
inline constexpr uint8_t kStateTerminated = 0x08;

// Task management types.
inline constexpr uint8_t kTmAbortTask = 1;
inline constexpr uint8_t kTmAbortTaskSet = 2;
inline constexpr uint8_t kTmTargetReset = 3;
// The value 4 has no name here, so the types do not form an unbroken range.
inline constexpr uint8_t kTmLogicalUnitReset = 5;
inline constexpr uint8_t kTmClearTaskSet = 6;
inline constexpr uint8_t kTmQueryTask = 7;
// Task-management response codes.
inline constexpr uint8_t kTmResponseComplete = 0x00;
inline constexpr uint8_t kTmResponseSucceeded = 0x08;

// Topology change list: reasons of a phy entry, and DeviceInfo bits.
inline constexpr uint8_t kTopoTargAdded = 0x01;
inline constexpr uint8_t kTopoTargNotResponding = 0x02;
inline constexpr uint8_t kTopoPhyChanged = 0x03;
inline constexpr uint8_t kTopoNoChange = 0x04;
inline constexpr uint8_t kRate6G = 0x0A;
// DeviceInfo combines these by OR: an SSP end device attached directly is 0x1 | 0x400 | 0x800,
// which is 0xC01.
inline constexpr uint32_t kDevEndDevice = 0x1;
inline constexpr uint32_t kDevEdgeExpander = 0x2;
inline constexpr uint32_t kDevSataDevice = 0x80;
inline constexpr uint32_t kDevSmpTarget = 0x100;
inline constexpr uint32_t kDevStpTarget = 0x200;
inline constexpr uint32_t kDevSspTarget = 0x400;
inline constexpr uint32_t kDevDirectAttach = 0x800;
inline constexpr uint32_t kDevSep = 0x4000;

// Events.
inline constexpr uint16_t kEventLogData = 0x01;
inline constexpr uint16_t kEventChange = 0x0A;
inline constexpr uint16_t kEventSasTopologyChangeList = 0x1C;
inline constexpr uint16_t kEventSasEnclDeviceStatusChange = 0x1D;
// Reasons for the enclosure event just above. The numbers equal the first two topology reasons, so
// which event it is must be known first.
inline constexpr uint8_t kEnclosureAdded = 0x01, kEnclosureNotResponding = 0x02;

// Configuration actions and page types.
inline constexpr uint8_t kActionPageHeader = 0x00;
inline constexpr uint8_t kActionReadCurrent = 0x01;
inline constexpr uint8_t kActionWriteCurrent = 0x02;
inline constexpr uint8_t kActionWriteNvram = 0x04;
inline constexpr uint8_t kActionReadNvram = 0x06;
inline constexpr uint8_t kPageIoUnit = 0x00;
inline constexpr uint8_t kPageIoc = 0x01;
inline constexpr uint8_t kPageBios = 0x02;
inline constexpr uint8_t kPageManufacturing = 0x09;
// Marks a page whose real type is one of the kExt values below. Those start at 0x10, above every
// plain type, so the two sets do not collide.
inline constexpr uint8_t kPageExtended = 0x0F;
inline constexpr uint8_t kExtSasIoUnit = 0x10;
inline constexpr uint8_t kExtSasDevice = 0x12;
inline constexpr uint8_t kExtSasPhy = 0x13;
inline constexpr uint8_t kExtEnclosure = 0x15;

// Simple scatter-gather element flags (top byte of the flags-and-length dword).
inline constexpr uint8_t kSgeHostToIoc = 0x04;

// Little-endian fields of a message frame held in a byte vector: a read
// past the end gives 0; a write past the end grows the frame.
template <typename T>
T get(const std::vector<uint8_t>& b, size_t off) {
  // The field is all or nothing: a four-byte read with three bytes left gives 0, not the part that
  // is there. Copying by memcpy allows any alignment, and the bytes are taken in the host's own
  // order, so a little-endian host is assumed.
  T v{};
  if (off + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

// The width written is that of the value's type, so a plain literal such as 0 writes four bytes;
// cast it to the field's type. Growing fills the gap with zeros: a uint16_t put at 10 in an empty
// frame makes 12 bytes.
template <typename T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
  if (off + sizeof(T) > b.size()) b.resize(off + sizeof(T));
  std::memcpy(b.data() + off, &v, sizeof(T));
}

}  // namespace zksim::mpi
