// The facts of the wire, written once for the whole module: the byte order
// of the fields of CDBs, replies, frames, descriptors and stored records;
// the SCSI operation codes the module sends or recognises, which of them are
// the reads and writes of data; SCSI status as the firmware keeps it, sense
// keys and additional sense codes. A source that needs one of these facts
// includes this header rather than writing its own copy: copies drift
// apart, and a private copy under a shared name keeps its source out of
// the unity build.
#pragma once

#include "kernel/types.h"

// Big-endian fields (SCSI, SMP, ATA pass-through replies, the firmware's
// own big-endian records). The 16- and 24-bit reads give u32, so that a
// shift of the result stays unsigned.
constexpr u32 get_be16(const u8* p) { return static_cast<u32>(p[0]) << 8 | p[1]; }
constexpr u32 get_be24(const u8* p) { return static_cast<u32>(p[0]) << 16 | get_be16(p + 1); }
constexpr u32 get_be32(const u8* p) { return get_be16(p) << 16 | get_be16(p + 2); }
constexpr u64 get_be48(const u8* p) { return static_cast<u64>(get_be16(p)) << 32 | get_be32(p + 2); }
constexpr u64 get_be64(const u8* p) { return static_cast<u64>(get_be32(p)) << 32 | get_be32(p + 4); }
// A big-endian field of `bytes` bytes (at most 8).
constexpr u64 get_be(const u8* p, u32 bytes) {
  u64 v = 0;
  for (u32 i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}
constexpr void put_be16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
constexpr void put_be24(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 16);
  put_be16(p + 1, v);
}
constexpr void put_be32(u8* p, u32 v) {
  put_be16(p, v >> 16);
  put_be16(p + 2, v);
}
constexpr void put_be64(u8* p, u64 v) {
  put_be32(p, static_cast<u32>(v >> 32));
  put_be32(p + 4, static_cast<u32>(v));
}
// The low `bytes` bytes (at most 8) of v, most significant first.
constexpr void put_be(u8* p, u64 v, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) p[i] = static_cast<u8>(v >> (8 * (bytes - 1 - i)));
}

// Little-endian fields (ATA, BMIC buffers, the adapters' frames and
// registers, the platform's tables, the firmware's little-endian records).
constexpr u32 get_le16(const u8* p) { return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8; }
constexpr u32 get_le32(const u8* p) { return get_le16(p) | get_le16(p + 2) << 16; }
constexpr u64 get_le64(const u8* p) { return get_le32(p) | static_cast<u64>(get_le32(p + 4)) << 32; }
constexpr void put_le16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
constexpr void put_le32(u8* p, u32 v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}
constexpr void put_le64(u8* p, u64 v) {
  put_le32(p, static_cast<u32>(v));
  put_le32(p + 4, static_cast<u32>(v >> 32));
}
// The low `bytes` bytes (at most 8) of v, least significant first.
constexpr void put_le(u8* p, u64 v, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// Word `w` of an ATA IDENTIFY page (its words are little-endian), and the
// 32- and 64-bit fields that start there.
constexpr u32 ata_word(const u8* identify, u32 w) { return get_le16(identify + 2 * w); }
constexpr u32 ata_dword(const u8* identify, u32 w) { return get_le32(identify + 2 * w); }
constexpr u64 ata_qword(const u8* identify, u32 w) { return get_le64(identify + 2 * w); }

// The logical block of the drives and volumes, and of the block counts of
// their CDBs.
constexpr u32 BLOCK_BYTES = 512;

// SCSI operation codes the module sends to drives or reads in CDBs.
enum scsi_opcode : u8 {
  OP_TEST_UNIT_READY = 0x00,
  OP_REQUEST_SENSE = 0x03,
  OP_READ_6 = 0x08,
  OP_WRITE_6 = 0x0A,
  OP_INQUIRY = 0x12,
  OP_VERIFY_6 = 0x13,
  OP_MODE_SELECT_6 = 0x15,
  OP_MODE_SENSE_6 = 0x1A,
  OP_START_STOP_UNIT = 0x1B,
  OP_RECEIVE_DIAGNOSTIC_RESULTS = 0x1C,
  OP_SEND_DIAGNOSTIC = 0x1D,
  OP_READ_CAPACITY_10 = 0x25,
  OP_READ_10 = 0x28,
  OP_WRITE_10 = 0x2A,
  OP_WRITE_VERIFY_10 = 0x2E,
  OP_VERIFY_10 = 0x2F,
  OP_SYNCHRONIZE_CACHE_10 = 0x35,
  OP_WRITE_BUFFER = 0x3B,
  OP_READ_BUFFER = 0x3C,
  OP_READ_LONG_10 = 0x3E,
  OP_WRITE_LONG_10 = 0x3F,
  OP_WRITE_SAME_10 = 0x41,
  OP_SANITIZE = 0x48,
  OP_LOG_SENSE = 0x4D,
  OP_ATA_PASS_THROUGH_16 = 0x85,
  OP_READ_16 = 0x88,
  OP_WRITE_16 = 0x8A,
  OP_WRITE_VERIFY_16 = 0x8E,
  OP_VERIFY_16 = 0x8F,
  OP_SYNCHRONIZE_CACHE_16 = 0x91,
  OP_WRITE_SAME_16 = 0x93,
  OP_SERVICE_ACTION_IN_16 = 0x9E,
  OP_SERVICE_ACTION_OUT_16 = 0x9F,
  OP_REPORT_LUNS = 0xA0,
  OP_ATA_PASS_THROUGH_12 = 0xA1,
  OP_MAINTENANCE_IN = 0xA3,
  OP_READ_12 = 0xA8,
  OP_WRITE_12 = 0xAA,
  OP_WRITE_VERIFY_12 = 0xAE,
  OP_VERIFY_12 = 0xAF,
};
// Service actions of SERVICE ACTION IN (16): READ CAPACITY (16) and READ
// LONG (16); of SERVICE ACTION OUT (16): WRITE LONG (16).
constexpr u8 SAI_READ_CAPACITY_16 = 0x10;
constexpr u8 SA_READ_WRITE_LONG_16 = 0x11;
// MAINTENANCE IN's REPORT SUPPORTED OPERATION CODES.
constexpr u8 MI_REPORT_SUPPORTED_OPCODES = 0x0C;

// The data reads and writes the firmware sends to drives: the 10- and
// 16-byte forms, the only ones it builds for them. A pass-through CDB of
// another form is not taken for one of them.
constexpr bool scsi_is_read(u8 op) { return op == OP_READ_10 || op == OP_READ_16; }
constexpr bool scsi_is_write(u8 op) { return op == OP_WRITE_10 || op == OP_WRITE_16; }
constexpr bool scsi_is_read_write(u8 op) { return scsi_is_read(op) || scsi_is_write(op); }

// The blocks a READ or WRITE CDB of any form (6, 10, 12 or 16 bytes) moves,
// READ(6) and WRITE(6) taking 0 as 256; false for any other CDB.
constexpr bool scsi_rw_blocks(const u8* cdb, u32* blocks) {
  switch (cdb[0]) {
    case OP_READ_6:
    case OP_WRITE_6:
      *blocks = cdb[4] ? cdb[4] : 256;
      return true;
    case OP_READ_10:
    case OP_WRITE_10:
      *blocks = get_be16(cdb + 7);
      return true;
    case OP_READ_12:
    case OP_WRITE_12:
      *blocks = get_be32(cdb + 6);
      return true;
    case OP_READ_16:
    case OP_WRITE_16:
      *blocks = get_be32(cdb + 10);
      return true;
    default:
      return false;
  }
}

// SCSI status as the firmware keeps it (iop_scsi_status): the status byte
// shifted right by one.
constexpr u8 SCSI_STATUS_CHECK_CONDITION = 0x02 >> 1;
constexpr u8 SCSI_STATUS_BUSY_SHIFTED = 0x08 >> 1;

// Fixed-format sense data: its length, and its sense keys.
constexpr u8 FIXED_SENSE_LENGTH = 18;
enum scsi_sense_key : u8 {
  SENSE_NO_SENSE = 0x0,
  SENSE_RECOVERED_ERROR = 0x1,
  SENSE_NOT_READY = 0x2,
  SENSE_MEDIUM_ERROR = 0x3,
  SENSE_HARDWARE_ERROR = 0x4,
  SENSE_ILLEGAL_REQUEST = 0x5,
  SENSE_UNIT_ATTENTION = 0x6,
  SENSE_DATA_PROTECT = 0x7,
  SENSE_ABORTED_COMMAND = 0xB,
  SENSE_MISCOMPARE = 0xE,
};

// Additional sense codes.
enum scsi_asc : u8 {
  ASC_WRITE_FAULT = 0x03,
  ASC_NOT_READY = 0x04,
  ASC_UNRECOVERED_READ_ERROR = 0x11,
  ASC_RECORD_NOT_FOUND = 0x13,
  ASC_LBA_OUT_OF_RANGE = 0x21,
  ASC_INVALID_FIELD_IN_CDB = 0x24,
  ASC_LUN_NOT_SUPPORTED = 0x25,
  ASC_COMMAND_SEQUENCE_ERROR = 0x2C,
  ASC_WRITE_PROTECTED = 0x27,
  ASC_POWER_ON_OR_RESET = 0x29,
  ASC_INCOMPATIBLE_MEDIUM = 0x30,
  ASC_MEDIUM_NOT_PRESENT = 0x3A,
  ASC_LUN_NOT_CONFIGURED = 0x68,
};
