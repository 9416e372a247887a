// The firmware-flash device "zknrdctl": the management ioctls of group 'L'
// for the SAS adapter, their records, and the request the driver wraps them
// in (a big pass-through of controller command 0x6B to the controller LUN).
#pragma once

#include <cstddef>

#include "kernel/types.h"

// Ioctl codes, group 'L' (0x4C).
enum : u32 {
  ZKNRD_FW_IOCINFO = 0xC05C4C11,        // adapter information, answered by the driver
  ZKNRD_FW_COMMAND = 0xC0484C14,        // MPI request pass-through
  ZKNRD_FW_COMMAND32 = 0xC0384C14,      // the same from a 32-bit caller
  ZKNRD_FW_COMMAND_SHORT = 0xC00C4C18,  // read as an MPI command record
  ZKNRD_FW_DIAG_REGISTER = 0xC0784C1A,
  ZKNRD_FW_DIAG_RELEASE = 0xC0104C1B,
  ZKNRD_FW_DIAG_UNREGISTER = 0xC0104C1C,
  ZKNRD_FW_DIAG_QUERY = 0xC07C4C1D,
  ZKNRD_FW_DIAG_READ = 0xC0204C1E,
};

// Diagnostic operation codes at the head of the payload.
enum : u32 {
  ZKNRD_DIAG_OP_REGISTER = 1,
  ZKNRD_DIAG_OP_UNREGISTER = 2,
  ZKNRD_DIAG_OP_QUERY = 3,
  ZKNRD_DIAG_OP_READ = 4,
  ZKNRD_DIAG_OP_RELEASE = 5,
};

constexpr u32 ZKNRD_FW_NOT_SENT = 0xFFFFFFFFu;  // ioc_number: do not send to the firmware
constexpr u8 ZKNRD_FW_PASS_THRU = 0x6B;         // the controller command that carries the payload
constexpr u8 ZKNRD_FW_KIND_MPI = 1;             // CDB byte 12
constexpr u8 ZKNRD_FW_KIND_DIAG = 2;
constexpr u32 ZKNRD_FW_PAYLOAD_HEADER = 8;
constexpr u32 ZKNRD_FW_MPI_DATA_AT = 128;       // data part of an MPI payload with nothing to send
constexpr u32 ZKNRD_FW_MPI_MIN_PAYLOAD = 136;   // smallest MPI payload with data to send
constexpr u32 ZKNRD_FW_MPI_REPLY_AREA = 128;    // room for the IOC's reply frame before data read
constexpr u32 ZKNRD_FW_MAX_FRAME = ZKNRD_FW_MPI_DATA_AT - ZKNRD_FW_PAYLOAD_HEADER;  // request frame bytes
constexpr u32 ZKNRD_FW_UNKNOWN_DUMP = 256;      // bytes of an unknown request that are read and dumped

// The header at the start of every record.
struct __attribute__((packed)) zknrd_fw_header {
  u32 ioc_number;
  u32 port_number;
  u32 max_data_size;  // the whole record, this header included
};
static_assert(sizeof(zknrd_fw_header) == 12);

// Adapter information (92 bytes): the header as received, then the facts
// below; every other byte is zero.
struct __attribute__((packed)) zknrd_fw_iocinfo {
  zknrd_fw_header hdr;
  u32 adapter_type;      // 0xF0
  u32 pci_device_id;
  u32 pci_revision;      // configuration byte 8
  u32 subsystem_device;
  u32 subsystem_vendor;
  u8 reserved[28];
  char driver_version[32];  // at most 32 characters, zero-padded
};
static_assert(sizeof(zknrd_fw_iocinfo) == 92);
static_assert(offsetof(zknrd_fw_iocinfo, driver_version) == 60);
constexpr u32 ZKNRD_FW_ADAPTER_TYPE = 0xF0;
constexpr u32 ZKNRD_FW_IOCINFO_REQUEST = 72;  // bytes read from the caller

// The MPI command record (72 bytes; the request frame continues past it).
struct __attribute__((packed)) zknrd_fw_command {
  zknrd_fw_header hdr;
  u32 timeout;
  u64 reply_frame_buf_ptr;
  u64 data_in_buf_ptr;
  u64 data_out_buf_ptr;
  u64 sense_data_ptr;
  u32 max_reply_bytes;
  u32 data_in_size;
  u32 data_out_size;
  u32 max_sense_bytes;
  u32 data_sge_offset;  // the request frame's size in 32-bit words
  u8 mf[4];             // the request frame begins here
};
static_assert(sizeof(zknrd_fw_command) == 72);
static_assert(offsetof(zknrd_fw_command, data_sge_offset) == 64);
static_assert(offsetof(zknrd_fw_command, mf) == 68);

// The same from a 32-bit caller (56 bytes).
struct __attribute__((packed)) zknrd_fw_command32 {
  zknrd_fw_header hdr;
  u32 timeout;
  u32 reply_frame_buf_ptr;
  u32 data_in_buf_ptr;
  u32 data_out_buf_ptr;
  u32 sense_data_ptr;
  u32 max_reply_bytes;
  u32 data_in_size;
  u32 data_out_size;
  u32 max_sense_bytes;
  u32 data_sge_offset;
  u8 mf[4];
};
static_assert(sizeof(zknrd_fw_command32) == 56);
static_assert(offsetof(zknrd_fw_command32, data_sge_offset) == 48);
static_assert(offsetof(zknrd_fw_command32, mf) == 52);

// Header of an MPI payload.
struct __attribute__((packed)) zknrd_fw_mpi_payload_header {
  u16 data_out;          // 1 with data to send
  u16 data_sge_offset;   // the request frame's size in 32-bit words
  u32 data_size;         // data-out size, or data-in size
};
static_assert(sizeof(zknrd_fw_mpi_payload_header) == ZKNRD_FW_PAYLOAD_HEADER);
